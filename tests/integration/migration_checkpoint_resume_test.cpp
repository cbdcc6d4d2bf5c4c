// A checkpoint operation run again under its own ID: a scope still busy is
// refused with nothing changed, a dump that completed behind a dead daemon is
// finalized without Podman, the same running process is captured again, and
// whatever else the retry finds (another run, no container, unmet
// preconditions, a reservation already settled) is refused without acting.
#include "checkpoint_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

namespace zandrel::integration {
namespace {

class MigrationCheckpointResume : public CheckpointTest {
 public:
  // A first attempt whose checkpoint command failed: the reservation is
  // checkpoint_failed and the source still runs.
  Universe failed_once(int n, const std::string& op) {
    const Universe u = running(n);
    sim().set_config("checkpoint", {{"variant", "fail"}});
    refused(checkpoint_request(u, op));
    sim().set_config("checkpoint", json::object());
    EXPECT_EQ(reservation(u.uuid)["state"], "checkpoint_failed");
    EXPECT_EQ(status_of(name_of(u.uuid)), "running");
    return u;
  }
};

TEST_F(MigrationCheckpointResume, ABusyScopeIsRefusedThenTheCompletedDumpIsFinalizedWithoutPodman) {
  const Universe u = running(1);
  sim().add_hook(Hook("kit-criu", {"dump"}).touch("dumping").wait("finish"));
  auto lost = std::async(std::launch::async, [&] { return host().request(checkpoint_request(u, "ckpt-1")); });
  ASSERT_TRUE(sim().wait_signal("dumping", std::chrono::seconds(60)));
  host().kill();
  EXPECT_TRUE(lost.get().contains("fixture_error"));
  host().wait_exit();
  ASSERT_TRUE(host().start()) << host().stderr_text();
  const std::int64_t first = last_attempt("ckpt-1");

  // The dump still runs in the operation's scope.
  const json reserved = reservation(u.uuid);
  EXPECT_EQ(reserved["state"], "checkpointing");
  EXPECT_EQ(reserved["detail"], (json{{"attempt", first}}));
  const auto files = names_in(artifacts("ckpt-1"));
  sim().clear_calls();
  json reply = refused(checkpoint_request(u, "ckpt-1"));
  EXPECT_EQ(reply["error"],
            "The checkpoint scope of this operation has not finished, or its state cannot be queried; retry after it "
            "finishes");
  EXPECT_EQ(reply["details"], (json{{"reservation", reserved}, {"scope", unit_of("ckpt-1")}}));
  EXPECT_EQ(reservation(u.uuid), reserved);
  EXPECT_EQ(names_in(artifacts("ckpt-1")), files);
  // Refused before Podman is asked: the running checkpoint holds the
  // container's lock, and a lookup would wait on it.
  EXPECT_EQ(calls().size(), 0u);
  EXPECT_EQ(sim().calls("systemd-run").size(), 0u);

  // Once it ended, the retry proves what the first attempt did.
  sim().signal("finish");
  ASSERT_TRUE(host().wait_unit_gone(unit_of("ckpt-1"), std::chrono::seconds(60)));
  json result = ok(checkpoint_request(u, "ckpt-1"));
  EXPECT_EQ(result["finalized_after_interruption"], true);
  EXPECT_EQ(result["reservation"], (json{{"state", "checkpointed"}}));
  EXPECT_EQ(result["archive"]["sha256"], sha256_of(artifacts("ckpt-1") / "checkpoint.tar.zst"));
  EXPECT_EQ(reservation(u.uuid)["detail"]["archive_sha256"], result["archive"]["sha256"]);
  EXPECT_EQ(count({"container", "checkpoint"}), 0u);
  EXPECT_EQ(sim().calls("systemd-run").size(), 0u);
  const std::string a = std::to_string(first);
  EXPECT_EQ(names_in(artifacts("ckpt-1")),
            (std::vector<std::string>{"checkpoint-attempt-" + a + ".stderr", "checkpoint-attempt-" + a + ".stdout",
                                      "checkpoint.tar.zst", "dump.log", "manifest.json", "preflight.json"}));
}

TEST_F(MigrationCheckpointResume, TheSameRunningProcessIsCapturedAgainWithAnEarlierArchiveMovedAside) {
  struct Case {
    const char* what;
    std::function<void(MigrationCheckpointResume&, const Universe&, const std::string& op)> arrange;
  } cases[] = {
      {"an archive an earlier attempt left",
       [](MigrationCheckpointResume& t, const Universe&, const std::string& op) {
         ASSERT_TRUE(testhost::sim::overwrite_in_place(t.artifacts(op) / "checkpoint.tar.zst", "half an archive"));
       }},
      // A runtime that died mid-dump can leave the cgroup frozen: the retry
      // expects that of the process it reserved.
      {"a cgroup the earlier attempt left frozen",
       [](MigrationCheckpointResume& t, const Universe& u, const std::string&) { t.freeze(u, true); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string op = "ckpt-again-" + std::to_string(++n);
    const Universe u = failed_once(n, op);
    const std::int64_t first = last_attempt(op);
    c.arrange(*this, u, op);
    if (HasFatalFailure()) return;
    const std::string left = read(artifacts(op) / "checkpoint.tar.zst");
    sim().clear_calls();
    json result = ok(checkpoint_request(u, op));
    const std::int64_t second = last_attempt(op);
    EXPECT_EQ(result["finalized_after_interruption"], false);
    EXPECT_EQ(reservation(u.uuid)["state"], "checkpointed");
    EXPECT_EQ(count({"container", "checkpoint"}), 1u);
    const fs::path dir = artifacts(op);
    const std::string aside = attempt_file("checkpoint.tar.zst.partial-before-attempt-", second, "");
    EXPECT_EQ(fs::exists(dir / aside), !left.empty());
    if (!left.empty()) {
      EXPECT_EQ(read(dir / aside), left);
    }
    EXPECT_EQ(result["archive"]["sha256"], sha256_of(dir / "checkpoint.tar.zst"));
    for (std::int64_t a : {first, second})
      for (const char* suffix : {".stdout", ".stderr"})
        EXPECT_EQ(mode_of(dir / attempt_file("checkpoint-attempt-", a, suffix)), 0600u) << a << suffix;
    EXPECT_TRUE(fs::exists(dir / attempt_file("failure-attempt-", first, ".json")));
  }
}

TEST_F(MigrationCheckpointResume, WhatElseARetryFindsIsRecordedAndNothingIsRecaptured) {
  struct Case {
    const char* what;
    std::function<void(MigrationCheckpointResume&, const Universe&)> arrange;
    std::string error;
    std::function<json(MigrationCheckpointResume&, const Universe&, const json& details)> detail;
    const char* status_after;
  } cases[] = {
      {"the container is gone",
       [](MigrationCheckpointResume& t, const Universe& u) {
         ASSERT_EQ(t.world({"rm", "--force", name_of(u.uuid)}).code, 0);
       },
       "The reserved source container is absent; nothing can be finalized or recaptured",
       [](MigrationCheckpointResume&, const Universe&, const json&) {
         return json{{"reason", "reserved source container is absent"}};
       },
       "absent"},
      {"the container was started again by someone else",
       [](MigrationCheckpointResume& t, const Universe& u) {
         ASSERT_EQ(t.world({"stop", "--time", "0", name_of(u.uuid)}).code, 0);
         ASSERT_EQ(t.world({"start", name_of(u.uuid)}).code, 0);
       },
       "The reserved source is neither checkpointed by this operation nor the same running process; nothing was "
       "restarted or recaptured",
       [](MigrationCheckpointResume& t, const Universe& u, const json& details) {
         const json now = t.inspect_doc(name_of(u.uuid));
         EXPECT_EQ(details["observed"]["started_at"], now["State"]["StartedAt"]);
         return json{{"observed", details["observed"]},
                     {"checkpointed", nullptr},
                     {"checkpointed_at", now["State"]["CheckpointedAt"]}};
       },
       "running"},
      {"the runtime no longer passes its self-check",
       [](MigrationCheckpointResume& t, const Universe&) {
         t.sim().set_config("kit", {{"check_code", 1}});
       },
       "Checkpoint preconditions are no longer met; nothing was suspended",
       [](MigrationCheckpointResume&, const Universe& u, const json& details) {
         EXPECT_EQ(details["facts"]["container"]["container_id"], u.id);
         return json{{"blockers", json::array({"private runtime `criu check` failed"})}, {"facts", details["facts"]}};
       },
       "running"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string op = "ckpt-found-" + std::to_string(++n);
    const Universe u = failed_once(n, op);
    c.arrange(*this, u);
    if (HasFatalFailure()) return;
    sim().clear_calls();
    json reply = refused(checkpoint_request(u, op));
    const json details = reply.value("details", json::object());
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_EQ(details, c.detail(*this, u, details));
    EXPECT_EQ(reservation(u.uuid)["state"], "checkpoint_failed");
    EXPECT_EQ(reservation(u.uuid)["detail"], details);
    EXPECT_EQ(count({"container", "checkpoint"}), 0u);
    EXPECT_EQ(sim().calls("systemd-run").size(), 0u);
    EXPECT_EQ(count({"start"}), 0u);
    EXPECT_EQ(status_of(name_of(u.uuid)), c.status_after);
    sim().set_config("kit", json::object());
  }
}

// A reservation of this operation that a later decision settled (released,
// abandoned, collected) or that moved on to a transfer belongs to that
// decision: the checkpoint does not turn it back.
TEST_F(MigrationCheckpointResume, AReservationThatMovedOnIsNotResumedAndNothingChanges) {
  int n = 0;
  for (const char* settled : {"released", "abandoned", "collected", "transfer_authorized", "transferred"}) {
    SCOPED_TRACE(settled);
    const std::string op = "ckpt-settled-" + std::to_string(++n);
    const Universe u = failed_once(n, op);
    sql("UPDATE migration_reservations SET state='" + std::string(settled) +
        "', detail='{\"settled_by\":\"op-9\"}' WHERE universe_uuid='" + u.uuid + "'");
    const json reserved = reservation(u.uuid);
    const auto files = names_in(artifacts(op));
    sim().clear_calls();
    json reply = refused(checkpoint_request(u, op));
    EXPECT_EQ(reply["error"], "The reservation of this checkpoint operation is in state " + std::string(settled) +
                                  "; the operation cannot resume and nothing was changed");
    EXPECT_EQ(reply["details"], (json{{"reservation", reserved}}));
    EXPECT_EQ(reservation(u.uuid), reserved);
    EXPECT_EQ(history(u.uuid), json::array());
    EXPECT_EQ(names_in(artifacts(op)), files);
    EXPECT_EQ(count({"container", "checkpoint"}), 0u);
    EXPECT_EQ(sim().calls("systemd-run").size(), 0u);
    EXPECT_EQ(status_of(name_of(u.uuid)), "running");
  }
}

// The daemon died after the reservation recorded the proven checkpoint and
// before the journal recorded the result; then the source changed. The
// reservation's digests are what every later step verifies against: the
// retry reports what it found and keeps them.
TEST_F(MigrationCheckpointResume, ACheckpointedReservationKeepsItsDigestsWhateverTheRetryFinds) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> world;  // what others did to the source
    std::string error;
    const char* status_after;
  } cases[] = {
      {"the source was started again",
       {{"start", "@"}},
       "The reserved source is neither checkpointed by this operation nor the same running process; nothing was "
       "restarted or recaptured",
       "running"},
      {"the source was removed",
       {{"rm", "--force", "@"}},
       "The reserved source container is absent; nothing can be finalized or recaptured",
       "absent"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string op = "ckpt-kept-" + std::to_string(++n);
    const Universe u = running(n);
    ok(checkpoint_request(u, op));
    // As the journal stands when the daemon dies between the two.
    sql("UPDATE operations SET status='pending', result=NULL WHERE id='" + op + "'");
    sql("UPDATE operation_attempts SET finished_at=NULL, outcome=NULL WHERE operation_id='" + op + "'");
    for (auto args : c.world) {
      for (auto& word : args)
        if (word == "@") word = name_of(u.uuid);
      ASSERT_EQ(world(args).code, 0);
    }
    const json reserved = reservation(u.uuid);
    ASSERT_EQ(reserved["state"], "checkpointed");
    sim().clear_calls();
    json reply = refused(checkpoint_request(u, op));
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_EQ(reservation(u.uuid), reserved);
    EXPECT_EQ(count({"container", "checkpoint"}), 0u);
    EXPECT_EQ(sim().calls("systemd-run").size(), 0u);
    EXPECT_EQ(status_of(name_of(u.uuid)), c.status_after);
  }
}

}  // namespace
}  // namespace zandrel::integration
