// The destination side of a move through the real daemons on two simulated
// hosts: a handoff restored into a running universe the destination then
// owns, the outcome published for the source; restores that fail held on
// their claim until an abort removes only what the claim made (ending, on
// request, only processes proven to be the attempt's); a restore that hangs
// stopped through its scope; and the abort's refusals.
#include "two_hosts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zandrel::integration {
namespace {

using namespace std::chrono_literals;

using DestinationRestore = RestoreHosts;

TEST_F(DestinationRestore, AUniverseMovesAndTheDestinationOwnsIt) {
  const std::string u = universe(1);
  const std::string id = handed_over(u);
  json restored = ok(*destination_, restore_request(u, id, "rst-1"));
  const std::string cid = restored_id(u);
  ASSERT_EQ(cid.size(), 64u);
  EXPECT_EQ(restored["status"], "verified");
  EXPECT_EQ(restored["container_id"], cid);
  EXPECT_EQ(restored["source_host_uuid"], source_uuid_);
  EXPECT_EQ(restored["outcome"]["result"], "restored");
  EXPECT_EQ(restored["finalized_after_interruption"], false);
  EXPECT_EQ(restored["restore_scope"], json({{"unit", "zandrel-restore-rst-1.scope"}, {"finished", true}}));
  EXPECT_EQ(restored["restore_log"]["runtime_git_id"], "v3.15.5.3");
  EXPECT_EQ(restored["conmon_cgroup"], "/machine.slice/libpod-conmon-" + cid + ".scope");
  EXPECT_EQ(restored["prevention"]["watched"], true);
  EXPECT_EQ(restored["prevention"]["stopped"], false);
  EXPECT_EQ(restored["restored_observed"]["network_mode"], "none");
  EXPECT_EQ(restored["restored_observed"]["universe_label"], u);

  // The outcome the source will read, byte for byte what the claim recorded.
  const json outcome = outcome_document(id);
  EXPECT_EQ(outcome["format"], "zandrel-transfer-outcome/1");
  EXPECT_EQ(outcome["result"], "restored");
  EXPECT_EQ(outcome["restored_container_id"], cid);
  EXPECT_EQ(outcome["destination_host_uuid"], destination_uuid_);
  EXPECT_EQ(outcome["destination_operation_id"], "rst-1");
  EXPECT_EQ(outcome["claim_operation_id"], "rst-1");
  EXPECT_EQ(outcome["handoff_sha256"], restored["handoff_sha256"]);
  EXPECT_EQ(file_text(destination_outbox(id) / "outcome.json"), outcome.dump(2) + "\n");
  for (const char* file : {"checkpoint.tar.zst", "manifest.json", "handoff.json", "preflight.json", "restore.log"})
    EXPECT_TRUE(fs::is_regular_file(operation_dir("rst-1") / file)) << file;
  EXPECT_EQ(file_text(operation_dir("rst-1") / "handoff.json"), file_text(inbox(id) / "handoff.json"));

  // A retry answers from the journal; an outcome lost from the outbox is
  // published again from the claim.
  json replay = ok(*destination_, restore_request(u, id, "rst-1"));
  EXPECT_EQ(replay["replayed"], true);
  EXPECT_EQ(replay["current_outcome"]["matches"], true);
  EXPECT_EQ(replay["current_outcome"]["republished"], false);
  fs::remove(destination_outbox(id) / "outcome.json");
  replay = ok(*destination_, restore_request(u, id, "rst-1"));
  EXPECT_EQ(replay["current_outcome"]["republished"], true);
  EXPECT_EQ(replay["current_outcome"]["matches"], true);
  EXPECT_EQ(outcome_document(id), outcome);

  // The handoff is spent here, and the verified universe is never aborted.
  EXPECT_EQ(refused(*destination_, restore_request(u, id, "rst-2"))["error"],
            "Authorization " + id +
                " is already claimed on this host by operation rst-1 (state restored); nothing was "
                "restored");
  EXPECT_EQ(refused(*destination_, abort_request(u, id, "abt-1", true))["error"],
            "The restore of authorization " + id + " was verified (container " + cid +
                "); aborting would remove the active universe. Nothing was changed.");
  EXPECT_EQ(destination_->sim().container(name_of(u)).value()["status"], "running");

  // The source completes the transfer and retires its container; the
  // universe is the destination's now.
  json completed = completed_on_source(u, id, "cmp-1");
  EXPECT_EQ(completed["destination_result"], "restored");
  EXPECT_EQ(completed["restored_container_id"], cid);
  EXPECT_EQ(completed["reservation"]["state"], "transferred");
  json retired = ok(*source_, on_authorization("migration_retire_source", u, id, "ret-1"));
  EXPECT_EQ(retired["action"], "removed");
  EXPECT_EQ(source_->sim().container(name_of(u)), std::nullopt);
  EXPECT_EQ(refused(*source_, start_request("start-a", u, 0))["ok"], false);
  EXPECT_EQ(refused(*source_, create_request("create-a", u, "sha256:" + image_))["ok"], false);
  ok(*destination_, stop_request("stop-b", u));
  ok(*destination_, start_request("start-b", u, 0));
  ok(*destination_, stop_request("stop-b2", u));
  ok(*destination_, delete_request("delete-b", u));
}

TEST_F(DestinationRestore, FailedRestoresAreHeldOnTheirClaimAndAbortedAway) {
  struct Case {
    const char* variant;
    std::string reason;
    bool left_running;  // the runtime left a running container the abort must not touch
  } cases[] = {
      {"fail", "the container is not running (state created)", false},
      {"not_running", "the container is not running (state exited)", false},
      {"not_restored", "Podman does not report the container as restored", true},
      {"wrong_gitid", "the restore log does not show a successful restore by the qualified private runtime", true},
      {"missing_marker", "the restore log does not show a successful restore by the qualified private runtime", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    const std::string u = universe(10 + n);
    const std::string op = "rst-" + std::to_string(n), abort_op = "abt-" + std::to_string(n);
    ++n;
    const std::string id = handed_over(u);
    json failed = failed_restore(u, id, op, c.variant);
    EXPECT_EQ(failed["error"], "The restore could not be verified: " + c.reason +
                                   "; the claim is held and no outcome was written. migration_restore_abort removes "
                                   "only a non-running container created by this claim.");
    EXPECT_EQ(failed["details"]["reason"], c.reason);
    EXPECT_FALSE(fs::exists(destination_outbox(id) / "outcome.json"));
    EXPECT_TRUE(fs::exists(operation_dir(op) / ("failure-attempt-" + failed["details"]["attempt"].dump() + ".json")));
    // The same operation only verifies again: Podman is not asked to restore twice.
    const size_t restores = destination_->sim().count_calls({"container", "restore"});
    EXPECT_EQ(refused(*destination_, restore_request(u, id, op))["details"]["reason"], c.reason);
    EXPECT_EQ(destination_->sim().count_calls({"container", "restore"}), restores);

    const std::string cid = restored_id(u);
    if (c.left_running) {
      EXPECT_EQ(refused(*destination_, abort_request(u, id, abort_op + "-r", false))["error"],
                "The container is running: abort never removes a running universe; retry migration_restore to verify "
                "it, or investigate it");
      // An operator stops it outside the daemon.
      ASSERT_EQ(destination_->run_in_host({"/usr/bin/podman", "stop", "--time", "1", cid}).code, 0);
    }
    json aborted = ok(*destination_, abort_request(u, id, abort_op, false));
    EXPECT_EQ(aborted["action"], "removed_restore_leftover");
    EXPECT_EQ(aborted["removed_container_id"], cid);
    EXPECT_EQ(aborted["container_cgroups_absent"], true);
    EXPECT_EQ(aborted["graph_root"]["known"], true);
    EXPECT_EQ(aborted["restore_claim"]["state"], "not_restored");
    EXPECT_EQ(destination_->sim().container(name_of(u)), std::nullopt);
    const json outcome = outcome_document(id);
    EXPECT_EQ(outcome["result"], "not_restored");
    EXPECT_EQ(outcome["restored_container_id"], nullptr);
    EXPECT_EQ(outcome["destination_operation_id"], abort_op);
    EXPECT_EQ(outcome["claim_operation_id"], op);
    // Closed for good: the restore refuses it, a second abort only answers.
    EXPECT_EQ(refused(*destination_, restore_request(u, id, op))["error"],
              "This restore claim is closed as not_restored: this host will not restore the authorization; a new "
              "authorization is required");
    EXPECT_EQ(ok(*destination_, abort_request(u, id, abort_op + "-again", false))["action"],
              "none_already_not_restored");
  }
}

TEST_F(DestinationRestore, AnAbortEndsTheFailedAttemptsProcessesOnlyWhenAsked) {
  const std::string u = universe(20);
  const std::string id = handed_over(u);
  json failed = failed_restore(u, id, "rst-20", "fail_leaving_processes");
  const std::string cid = restored_id(u);
  const std::vector<int> left = cgroup_pids(cid, false);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(failed["details"]["runtime_processes"]["count"], left.size() + cgroup_pids(cid, true).size());

  // Without reclaim_processes nothing is signalled or removed.
  json refusal = refused(*destination_, abort_request(u, id, "abt-20a", false));
  EXPECT_EQ(refusal["error"],
            "Processes of the failed restore are still in this container's cgroups: removing it now would unlink the "
            "files they are writing without freeing the space. They are reported, not ended; retry with "
            "reclaim_processes: true to end the ones this host can prove belong to the attempt");
  for (int pid : left) EXPECT_TRUE(process_running(pid)) << pid;

  // With it, they are ended through pidfds, both cgroups disappear, and only
  // then is the container removed.
  json aborted = ok(*destination_, abort_request(u, id, "abt-20b", true));
  EXPECT_EQ(aborted["action"], "removed_restore_leftover");
  EXPECT_EQ(aborted["reclaim"]["complete"], true) << aborted["reclaim"].dump();
  EXPECT_EQ(aborted["reclaim"]["cgroups_gone"], true);
  EXPECT_EQ(aborted["reclaim"]["signals_refused"], 0);
  EXPECT_GE(aborted["reclaim"]["signals_delivered"], left.size());
  EXPECT_EQ(aborted["runtime_processes_remaining"], 0);
  EXPECT_EQ(aborted["conmon_scope_absent"], true);
  for (const json& record : aborted["reclaim"]["signalled"]) {
    EXPECT_EQ(record["signal_transport"], "pidfd_send_signal");
    EXPECT_EQ(record["numeric_pid_fallback"], false);
  }
  for (int pid : left) EXPECT_FALSE(process_running(pid)) << pid;
  EXPECT_EQ(json::parse(file_text(operation_dir("rst-20") / "reclaim-abt-20b.json"))["complete"], true);
  EXPECT_EQ(outcome_document(id)["result"], "not_restored");

  // The source takes its universe back: the checkpoint may be authorized again.
  json completed = completed_on_source(u, id, "cmp-20");
  EXPECT_EQ(completed["destination_result"], "not_restored");
  EXPECT_EQ(completed["reservation"]["state"], "checkpointed");
  EXPECT_EQ(completed["authorization"]["state"], "ended_not_restored");
}

TEST_F(DestinationRestore, AProcessThatStartedBeforeTheClaimIsNeverSignalled) {
  const std::string u = universe(21);
  Host::Run sleeper = destination_->run_in_host({"/bin/sh", "-c", "/bin/sleep 600 >/dev/null 2>&1 & echo $!"});
  ASSERT_EQ(sleeper.code, 0);
  const int old_pid = std::stoi(sleeper.out);
  const std::time_t started = std::time(nullptr);
  while (std::time(nullptr) == started) std::this_thread::sleep_for(20ms);  // the claim's second is a later one

  const std::string id = handed_over(u);
  failed_restore(u, id, "rst-21", "fail_leaving_processes");
  const std::vector<int> left = cgroup_pids(restored_id(u), false);
  // Moved into the container's cgroup, it is counted, but never the attempt's.
  ASSERT_TRUE(destination_->make_sub_cgroup(name_of(u), false, "intruder", {old_pid}));
  json uncertain = refused(*destination_, abort_request(u, id, "abt-21", true));
  EXPECT_EQ(uncertain["error"],
            "the reclaim did not end every process of the failed restore (one or more pidfd opens, identity rechecks, "
            "or pidfd signal attempts failed closed); the reclaim path may already have sent signals, so no no-effect "
            "claim is made. The restore claim remains open and the effect is uncertain");
  EXPECT_EQ(uncertain["details"]["effect_state"], "uncertain");
  EXPECT_EQ(uncertain["details"]["container_removal_attempted"], false);
  const json& proof = uncertain["details"]["reclaim"];
  EXPECT_EQ(proof["signals_refused"], 1);
  for (const json& record : proof["signalled"])
    if (record["pid"] == old_pid)
      EXPECT_EQ(record["result"], "signal refused: the pidfd-bound process started before the claim");
    else
      EXPECT_EQ(record["signal_outcome"], "delivered") << record.dump();
  EXPECT_TRUE(process_running(old_pid));
  for (int pid : left) EXPECT_FALSE(process_running(pid)) << pid;
  EXPECT_TRUE(fs::exists(operation_dir("rst-21") / "reclaim-abt-21.json"));
  EXPECT_NE(destination_->sim().container(name_of(u)), std::nullopt);
  EXPECT_FALSE(fs::exists(destination_outbox(id) / "outcome.json"));

  // Once the operator has dealt with it, a retry finds nothing left to end
  // and removes the container.
  ::kill(old_pid, SIGKILL);
  ASSERT_TRUE(destination_->wait_scope_gone(restored_id(u), false, 10s));
  json aborted = ok(*destination_, abort_request(u, id, "abt-21", true));
  EXPECT_EQ(aborted["action"], "removed_restore_leftover");
  EXPECT_EQ(aborted["reclaim"]["signalled"], json::array());
  EXPECT_EQ(aborted["container_cgroups_absent"], true);
  EXPECT_EQ(outcome_document(id)["result"], "not_restored");
}

TEST_F(DestinationRestore, AHangingRestoreIsWaitedForAndThenVerified) {
  const std::string u = universe(30);
  const std::string id = handed_over(u);
  destination_->sim().set_container_options(name_of(u), {{"restore_variant", "hang_after_launch"}});
  destination_->sim().add_hook(Hook("podman", {"container", "restore"}).touch("restoring").kill_daemon().run());
  json lost = destination_->request(restore_request(u, id, "rst-30"));
  EXPECT_TRUE(lost.contains("fixture_error")) << lost.dump();
  destination_->wait_exit();
  ASSERT_TRUE(destination_->sim().wait_signal("restoring", 30s));
  // Podman hangs once the restored container runs; stopped earlier, it would
  // leave a container that never ran, which the retry rightly refuses.
  ASSERT_TRUE(destination_->wait_container_status(name_of(u), "running", 30s));
  destination_->sim().clear_hooks();
  ASSERT_TRUE(destination_->start()) << destination_->stderr_text();

  // The restore still runs in its scope: neither a retry nor an abort acts.
  json busy = refused(*destination_, restore_request(u, id, "rst-30"));
  EXPECT_EQ(busy["error"],
            "The restore scope of this operation has not finished, or its state cannot be queried; retry after it "
            "finishes");
  EXPECT_EQ(refused(*destination_, abort_request(u, id, "abt-30", true))["error"],
            "The restore scope of the claim has not finished, or its state cannot be queried; nothing was removed");

  // An operator stops the scope; the retry verifies what the attempt left.
  ASSERT_EQ(destination_->run_in_host({"/usr/bin/systemctl", "stop", "zandrel-restore-rst-30.scope"}).code, 0);
  json verified = ok(*destination_, restore_request(u, id, "rst-30"));
  EXPECT_EQ(verified["finalized_after_interruption"], true);
  EXPECT_EQ(verified["prevention"],
            json({{"watched", false}, {"reason", "this attempt did not run the restore command"}}));
}

TEST_F(DestinationRestore, AnUnclaimedAuthorizationIsDeclinedAndClaimsBindTheirUniverse) {
  const std::string u = universe(40), other = universe(41);
  const std::string id = handed_over(u);
  // A handoff for another universe is not declined under this one.
  EXPECT_EQ(refused(*destination_, abort_request(other, id, "abt-40a", false))["error"],
            "The inbox handoff does not name this universe and this destination host; nothing was recorded");
  json declined = ok(*destination_, abort_request(u, id, "abt-40", false));
  EXPECT_EQ(declined["action"], "declined_without_restore");
  EXPECT_EQ(declined["restore_claim"]["detail"]["declined_without_restore"], true);
  EXPECT_EQ(declined["claim_operation_id"], "abt-40");
  EXPECT_EQ(outcome_document(id)["result"], "not_restored");
  EXPECT_EQ(ok(*destination_, abort_request(u, id, "abt-40", false))["replayed"], true);
  // The claim is of this universe: an abort naming another one changes nothing.
  EXPECT_EQ(refused(*destination_, abort_request(other, id, "abt-40b", false))["error"],
            "The restore claim of authorization " + id + " is for universe " + u + ", not " + other +
                "; nothing was changed");
  EXPECT_EQ(refused(*destination_, restore_request(u, id, "rst-40"))["error"],
            "Authorization " + id +
                " is already claimed on this host by operation abt-40 (state not_restored); "
                "nothing was restored");
}

}  // namespace
}  // namespace zandrel::integration
