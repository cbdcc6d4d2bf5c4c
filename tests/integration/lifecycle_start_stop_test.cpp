// Start and stop on the simulated host: result shapes, the observation of a
// new run, both stop modes with their evidence, and the retry guards that
// never start or stop a run that began after an operation was first tried.

#include "lifecycle_support.h"
#include "store/schema.h"

namespace zandrel::integration {
namespace {

// The note every start that ends with the container running carries. It limits the result to the
// moment of observation.
const char* kRunningNote =
    "running when observed at the end of the observation window; later exits are not tracked by this result";

class StartStop : public LifecycleTest {
 protected:
  // Writes a migration reservation row straight into the store, in positional column order. Only
  // the universe and the state vary; the operation ID ckpt-9 comes back in refusal messages.
  void reserve(const std::string& u, const char* state) {
    ASSERT_TRUE(store::apply_schema(this->state()).ok());
    sql("INSERT INTO migration_reservations VALUES('" + u + "','ckpt-9','" + std::string(64, 'c') + "','" +
        std::string(64, 'e') + "','src','dst','2024-01-01T00:00:00Z','" + state + "',100,100,NULL)");
  }
};

TEST_F(StartStop, StartVerifiesANewRunAndStopsNothingThatRuns) {
  const std::string u = universe(1);
  make_universe(u);
  sim().clear_calls();
  json started = ok(start_request("start-1", u, 0));
  // With no observation window the new run is observed exactly once.
  EXPECT_EQ(count({"container", "inspect", name_of(u)}), 2u);
  EXPECT_EQ(started["action"], "started");
  EXPECT_EQ(started["operation"], "start");
  EXPECT_EQ(started["status"], "verified");
  EXPECT_EQ(started["universe_uuid"], u);
  EXPECT_EQ(started["observed_state"], "running");
  EXPECT_EQ(started["state"], "running");
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["observation_seconds"], 0);
  EXPECT_EQ(started["application_outcome"], "running_when_observed");
  EXPECT_EQ(started["note"], kRunningNote);
  // started_at is Podman's own StartedAt, copied from inspect.
  EXPECT_EQ(started["started_at"], inspect_doc(name_of(u))["State"]["StartedAt"]);
  // memory_restored appears only when a released reservation exists, as the reservation test
  // shows.
  EXPECT_FALSE(started.contains("memory_restored"));
  EXPECT_EQ(count({"start"}), 1u);

  // A 5 s window is asked for, but observation_seconds is 0 because no start was issued.
  json again = ok(start_request("start-2", u, 5));
  EXPECT_EQ(again["action"], "none_already_running");
  EXPECT_EQ(again["observation_seconds"], 0);
  EXPECT_EQ(again["note"], "the container was already running; no start was issued");
  EXPECT_EQ(count({"start"}), 1u);

  // A universe with no container is refused by both start and stop.
  EXPECT_EQ(refusal(start_request("start-3", universe(2))), "Universe container not found");
  EXPECT_EQ(refusal(stop_request("stop-3", universe(2))), "Universe container not found");
}

TEST_F(StartStop, AnApplicationThatExitsInTheWindowIsReportedNotFailed) {
  const std::string u = universe(1);
  // The application exits with code 3 straight away. Start still verifies, and the exit is
  // reported, not treated as a failure.
  ok(create_request("create-1", u, image(), {"/bin/sh", "-c", "exit 3"}));
  json started = ok(start_request("start-1", u, 30));
  EXPECT_EQ(started["status"], "verified");
  EXPECT_EQ(started["action"], "started");
  EXPECT_EQ(started["observation_seconds"], 30);
  EXPECT_EQ(started["observed_state"], "exited");
  EXPECT_EQ(started["exit_code"], 3);
  EXPECT_EQ(started["application_outcome"], "not_running_when_observed");
  EXPECT_EQ(started["note"], "the application exited during the observation window");
}

TEST_F(StartStop, StartFailuresCarryWhatPodmanLeft) {
  const std::string u = universe(1);
  make_universe(u);
  // Podman says it started the container, but the run did not change.
  sim().add_hook(Hook("podman", {"start"}).exit(0, name_of(u) + "\n"));
  json unchanged = refused(start_request("start-1", u));
  EXPECT_EQ(unchanged["error"], "Podman reported success but no new start was observed");
  EXPECT_EQ(unchanged["details"]["observed"]["state"], "created");
  sim().clear_hooks();

  // The error drops the leading spaces and trailing newline of Podman's stderr.
  sim().add_hook(Hook("podman", {"start"}).exit(125, "", "  Error: runtime broke\n"));
  json failed = refused(start_request("start-2", u));
  EXPECT_EQ(failed["error"], "Start failed: Podman operation failed: Error: runtime broke");
  EXPECT_EQ(failed["details"]["observed"]["state"], "created");
  EXPECT_EQ(failed["details"]["observed"]["runtime_error"], "");
  sim().clear_hooks();

  // A container Podman cannot find by the time it is looked at again.
  sim().add_hook(Hook("podman", {"start"}).podman({"rm", name_of(u)}).exit(125, "", "Error: gone\n"));
  json gone = refused(start_request("start-3", u));
  EXPECT_EQ(gone["error"], "Start failed: Podman operation failed: Error: gone");
  EXPECT_EQ(gone["details"]["observed"], nullptr);
}

TEST_F(StartStop, ARetriedStartNeverStartsARunThatBeganSinceItsFirstAttempt) {
  const std::string u = universe(1), v = universe(2);
  make_universe(u);
  make_universe(v);
  sim().add_hook(Hook("podman", {"start"}).exit(125, "", "Error: interrupted\n"));
  // Both first attempts fail, leaving the start-u and start-v operations open to a retry.
  refused(start_request("start-u", u));
  refused(start_request("start-v", v));
  sim().clear_hooks();

  // Behind the daemon's back u is started and its application exits.
  ASSERT_EQ(world({"start", name_of(u)}).code, 0);
  ASSERT_TRUE(host().exit_container(name_of(u), 0));
  sim().clear_calls();
  // The retry with the same operation ID sees that newer run and issues no start, reporting the
  // exited state instead.
  json kept = ok(start_request("start-u", u));
  EXPECT_EQ(kept["action"], "none_start_observed_since_first_attempt");
  EXPECT_EQ(kept["observation_seconds"], 0);
  EXPECT_EQ(kept["observed_state"], "exited");
  EXPECT_EQ(kept["note"],
            "an earlier attempt of this operation did not complete and the container has started since it began; "
            "not started again");
  EXPECT_EQ(count({"start"}), 0u);

  // v never ran: its retry starts it.
  EXPECT_EQ(ok(start_request("start-v", v))["action"], "started");
  EXPECT_EQ(count({"start"}), 1u);

  // A start time that cannot be read cannot be compared.
  const std::string w = universe(3);
  make_universe(w);
  sim().add_hook(Hook("podman", {"start"}).exit(125, "", "Error: interrupted\n"));
  refused(start_request("start-w", w));
  sim().clear_hooks();
  json doc = inspect_doc(name_of(w));
  // StartedAt is replaced with a value that the retry guard cannot compare with the first attempt,
  // so the start is refused.
  doc["State"]["StartedAt"] = "2024-02-29T12:34:56+01:00";
  sim().add_hook(Hook("podman", {"container", "inspect", name_of(w)}).exit(0, json::array({doc}).dump()));
  json unreadable = refused(start_request("start-w", w));
  EXPECT_EQ(unreadable["error"],
            "Cannot compare the container start time with the earlier attempt; not starting again. Inspect the "
            "universe and use a new operation ID.");
  // The details echo the raw unreadable value.
  EXPECT_EQ(unreadable["details"]["observed"]["started_at"], "2024-02-29T12:34:56+01:00");
}

TEST_F(StartStop, StartRespectsReservationsAndSaysWhenMemoryWasNotRestored) {
  const std::string held = universe(1), released = universe(2);
  make_universe(held);
  make_universe(released);
  // The checkpointed reservation blocks start and delete. The released one allows start but
  // changes its result.
  reserve(held, "checkpointed");
  reserve(released, "released");
  EXPECT_EQ(refusal(start_request("start-1", held)),
            "Universe " + held +
                " is reserved by migration operation ckpt-9 (state checkpointed); start is refused while the "
                "reservation exists");
  EXPECT_EQ(refusal(delete_request("delete-1", held)),
            "Universe " + held +
                " is reserved by migration operation ckpt-9 (state checkpointed); delete is refused while the "
                "reservation exists");
  // Stop is never held back by a reservation.
  EXPECT_EQ(ok(stop_request("stop-1", held))["action"], "none_already_stopped");
  // The start proceeds, and the reply says the checkpointed memory was not restored.
  json started = ok(start_request("start-2", released));
  EXPECT_EQ(started["memory_restored"], false);
  EXPECT_EQ(started["memory_note"],
            "this is an ordinary start of a universe whose reservation is released: the checkpointed memory was not "
            "restored and the application began afresh; migration_restore_local resumes it instead");
}

TEST_F(StartStop, StopReportsWhatWasSentAndWhatPodmanDid) {
  const std::string u = universe(1);
  make_universe(u);
  // A stopped container gets no signal: stop_signal is null, elapsed_ms is 0 and the requested
  // timeout is still echoed.
  json none = ok(stop_request("stop-0", u, 3, "kill"));
  EXPECT_EQ(none["action"], "none_already_stopped");
  EXPECT_EQ(none["stop_signal"], nullptr);
  EXPECT_EQ(none["elapsed_ms"], 0);
  EXPECT_EQ(none["forced"], false);
  EXPECT_EQ(none["forced_evidence"], "no signal was sent");
  EXPECT_EQ(none["graceful_timeout_seconds"], 3);

  ok(start_request("start-1", u));
  sim().clear_calls();
  json stopped = ok(stop_request("stop-1", u, 5, "kill"));
  EXPECT_EQ(stopped["action"], "stopped");
  EXPECT_EQ(stopped["operation"], "stop");
  EXPECT_EQ(stopped["observed_state"], "exited");
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["stop_signal"], "SIGTERM");
  EXPECT_EQ(stopped["on_timeout"], "kill");
  EXPECT_EQ(stopped["forced"], false);
  EXPECT_EQ(stopped["forced_evidence"], "no escalation reported by podman");
  EXPECT_EQ(stopped["data"], "stop does not remove the container, its filesystem or volumes");
  EXPECT_TRUE(stopped["elapsed_ms"].is_number_integer());
  EXPECT_EQ(count({"stop", "--time", "5", name_of(u)}), 1u);
  // The bound is the 5 s graceful timeout plus 30 s: 35 s.
  EXPECT_EQ(sim().bound_of({"stop", "--time", "5"}), bound(35)) << "the graceful timeout plus 30 s";

  ok(start_request("start-2", u));
  // leave_running sends the stop signal with `kill` rather than `stop`, as the count below checks.
  json signalled = ok(stop_request("stop-2", u, 5, "leave_running"));
  EXPECT_EQ(signalled["action"], "stopped");
  EXPECT_EQ(signalled["forced_evidence"], "only the stop signal was sent");
  EXPECT_EQ(count({"kill", "--signal", "SIGTERM", name_of(u)}), 1u);
}

TEST_F(StartStop, AnApplicationThatIgnoresTheSignalIsKilledOrLeftRunning) {
  const std::string u = universe(1);
  // The container ignores SIGTERM and reports its stop signal as a number.
  sim().set_container_options(name_of(u), {{"ignore_term", true}, {"stop_signal_format", "number"}});
  make_universe(u, true);

  // With a 0 s timeout and leave_running, the stop is refused and the container stays running
  // after exactly one kill.
  json left = refused(stop_request("stop-1", u, 0, "leave_running"));
  EXPECT_EQ(left["error"],
            "Graceful stop did not complete within 0 s; container left running as requested by "
            "on_timeout=leave_running");
  EXPECT_EQ(left["details"]["stop_signal"], "SIGTERM");
  EXPECT_EQ(left["details"]["graceful_timeout_seconds"], 0);
  EXPECT_EQ(left["details"]["forced"], false);
  EXPECT_EQ(left["details"]["observed"]["running"], true);
  EXPECT_EQ(status_of(name_of(u)), "running");
  EXPECT_EQ(count({"kill"}), 1u);

  // In kill mode, the ignored SIGTERM is escalated by Podman and reported as forced.
  json forced = ok(stop_request("stop-2", u, 1, "kill"));
  EXPECT_EQ(forced["forced"], true);
  EXPECT_EQ(forced["forced_evidence"], "podman reported escalation to SIGKILL after the graceful timeout");
  EXPECT_EQ(forced["stop_signal"], "SIGTERM");
  EXPECT_EQ(status_of(name_of(u)), "exited");
}

TEST_F(StartStop, ANumericStopSignalIsUsedByItsName) {
  const std::string u = universe(1);
  sim().set_container_options(name_of(u), {{"stop_signal_format", "number"}});
  make_universe(u, true);
  ASSERT_EQ(world({"sim-set", name_of(u), "stop_signal", "2"}).code, 0);
  // The stop signal reads as the number 2 in inspect. The reply and the kill command both use its
  // name, SIGINT.
  ASSERT_EQ(inspect_doc(name_of(u))["Config"]["StopSignal"], 2);
  json stopped = ok(stop_request("stop-1", u, 5, "leave_running"));
  EXPECT_EQ(stopped["stop_signal"], "SIGINT");
  EXPECT_EQ(count({"kill", "--signal", "SIGINT", name_of(u)}), 1u);
}

TEST_F(StartStop, StopFailuresNameTheirEvidence) {
  const std::string u = universe(1);
  make_universe(u, true);
  // Each case sets one hook, the request it breaks, the exact error, and only the detail members
  // worth checking.
  struct Case {
    const char* what;
    Hook hook;
    json request;
    std::string error;
    json details;  // expected members of the details
  } cases[] = {
      {"restarted during the stop",
       Hook("podman", {"stop"}).run().podman({"start", name_of(u)}),
       stop_request("stop-1", u, 5, "kill"),
       "The container is running or was restarted after stop",
       {{"forced", false}}},
      {"stop refused",
       Hook("podman", {"stop"}).exit(125, "", "Error: locked\n"),
       stop_request("stop-2", u, 5, "kill"),
       "Stop failed: Podman operation failed: Error: locked",
       {{"escalation_reported", false}}},
      {"stop hit its bound",
       Hook("podman", {"stop"}).exit(124),
       stop_request("stop-3", u, 10, "kill"),
       "Stop failed: Podman stop exceeded its 40 s bound and was terminated; the container state is re-observed, not "
       "assumed",
       {{"escalation_reported", false}}},
      {"signal refused",
       Hook("podman", {"kill"}).exit(125, "", "Error: no\n"),
       stop_request("stop-4", u, 5, "leave_running"),
       "Stop signal failed: Podman operation failed: Error: no",
       {{"forced", false}}},
  };
  // Hooks are cleared each time, so only this case's hook is active. In every case the container
  // still runs afterwards: it was restarted, or it was never stopped.
  for (const auto& c : cases) {
    sim().clear_hooks();
    sim().add_hook(c.hook);
    json reply = refused(c.request);
    EXPECT_EQ(reply["error"], c.error) << c.what;
    // Only the listed detail members are compared, and other members may vary.
    for (const auto& [key, value] : c.details.items()) EXPECT_EQ(reply["details"][key], value) << c.what << " " << key;
    EXPECT_EQ(reply["details"]["observed"]["running"], true) << c.what;
  }
}

TEST_F(StartStop, ARetriedStopNeverStopsARunThatBeganSinceItsFirstAttempt) {
  const std::string u = universe(1), v = universe(2);
  make_universe(u, true);
  make_universe(v, true);
  // Both runs began in an earlier second than the stops' first attempts.
  ASSERT_TRUE(host().age_container(name_of(u), 2));
  ASSERT_TRUE(host().age_container(name_of(v), 2));
  sim().add_hook(Hook("podman", {"stop"}).exit(125, "", "Error: interrupted\n"));
  refused(stop_request("stop-u", u));
  refused(stop_request("stop-v", v));
  sim().clear_hooks();

  // u is restarted behind the daemon's back: its retry must not stop it.
  ASSERT_EQ(world({"stop", "--time", "0", name_of(u)}).code, 0);
  ASSERT_EQ(world({"start", name_of(u)}).code, 0);
  json refused_retry = refused(stop_request("stop-u", u));
  EXPECT_EQ(refused_retry["error"],
            "The container may have been started after this stop operation was first attempted; retrying would stop "
            "a newer run. Use a new operation ID.");
  EXPECT_EQ(status_of(name_of(u)), "running");

  // v still runs the run that was asked to stop.
  EXPECT_EQ(ok(stop_request("stop-v", v))["action"], "stopped");
}

TEST_F(StartStop, OnlyAVerifiedCreationGrantsOwnership) {
  const std::string failed = universe(1), pending = universe(2);
  // Both creates made their containers, but neither was verified.
  sim().add_hook(Hook("podman", {"create"}).run().exit(125, "", "Error: reply lost\n"));
  refused(create_request("create-1", failed, image()));
  refused(create_request("create-2", pending, image()));
  sim().clear_hooks();
  // create-2 looks as a daemon killed during its attempt leaves it.
  sql("UPDATE operations SET status='pending', result=NULL WHERE id='create-2'");
  // Start, stop and delete all give the same refusal for both the failed and the pending creation.
  for (const std::string& u : {failed, pending})
    for (const json& request :
         {start_request("start-" + u, u), stop_request("stop-" + u, u), delete_request("delete-" + u, u)})
      EXPECT_EQ(refusal(request), "Target is not recorded as a verified Zandrel universe on this host")
          << request["operation"];
}

}  // namespace
}  // namespace zandrel::integration
