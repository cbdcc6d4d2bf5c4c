// Crash and retry of a checkpoint. An uninterrupted checkpoint is recorded
// first: its Podman invocations (the checkpoint itself runs in the
// operation's scope) and its durable writes (every sync of the database and
// of the private files, named by the tracer that counts them). Then, for each
// Podman invocation, the daemon is SIGKILLed just before it (it never acts)
// or just after it; and for each durable write, at the entry of its sync
// (what it wrote is on record, nothing after it happened). The daemon is
// restarted, the same request repeated once the operation's scope has ended,
// and every run must converge to the uninterrupted result: the operation
// verified, the reservation checkpointed with the digests of the archive and
// manifest it preserved, one dump at most (no second suspension) and the
// source never started again.
#include "checkpoint_support.h"
#include "crash_support.h"
#include "fixture/sync_kill.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace zandrel::integration {
namespace {

using testhost::SyncKill;

// The universe and operation of crash point `k`; k = 0 is the uninterrupted run.
struct CrashPoint {
  int k;
  std::string op;
  explicit CrashPoint(int point) : k(point), op(crash_id("ckpt", point)) {}
};

class MigrationCheckpointCrash : public CheckpointTest {
 protected:
  struct Recorded {
    std::string universe_uuid, op;
    json result;
    std::vector<std::vector<std::string>> podman;  // the Podman invocations, in order
    std::vector<std::string> syncs;                // the durable writes, in order
  };

  // The uninterrupted run, after a first checkpoint on this host made what
  // every later one finds (the scoped temporary root), so the runs compare.
  Recorded record() {
    Recorded r;
    ok(checkpoint_request(running(999), "ckpt-warm-up"));
    const CrashPoint first(0);
    const Universe u = prepare(first);
    sim().clear_calls();
    {
      SyncKill tracer(host().daemon_pid(), 0, host().root() / "syncs");
      EXPECT_TRUE(tracer.attached());
      r.result = ok(checkpoint_request(u, first.op));
      r.syncs = tracer.seen();
    }
    r.podman = calls();
    r.universe_uuid = u.uuid;
    r.op = first.op;
    EXPECT_EQ(dumps(), 1u);
    return r;
  }

  Universe prepare(const CrashPoint& point) { return running(1000 + point.k); }
  Renames renames(const Recorded& r, const Universe& u, const CrashPoint& point) {
    return {{r.universe_uuid, u.uuid}, {r.op, point.op}};
  }

  // CRIU dumps the simulated kit ran since the call log was cleared.
  size_t dumps() {
    size_t n = 0;
    for (const json& call : sim().calls("kit-criu")) n += call["args"][0] == "dump" ? 1 : 0;
    return n;
  }

  // The result without what differs between runs (IDs, digests, times), with
  // the run's names written as the recorded run's.
  static std::string comparable(json result, const Renames& to_recorded) {
    result.erase("container_id");
    result["archive"].erase("sha256");
    result["archive"].erase("bytes");
    result["manifest"].erase("sha256");
    const json observed = result["source_observed"];
    result["source_observed"] = json{
        {"state", observed["state"]}, {"running", observed["running"]}, {"checkpointed", observed["checkpointed"]}};
    return replaced(result.dump(), to_recorded);
  }

  // After the daemon died in the request of `point`: restart, wait for the
  // operation's scope to end, repeat the request, and check that the run
  // converged. `finalized` tells whether the retry proved a dump the crashed
  // attempt made.
  bool converged(const Recorded& r, const CrashPoint& point, const Universe& u, bool& finalized) {
    const bool done = converges(r, point, u, finalized);
    // The assessment's record follows the reservation; a run interrupted
    // between the two writes it when it captures again.
    EXPECT_TRUE(fs::exists(artifacts(point.op) / "preflight.json"));
    if (!fs::exists(artifacts(point.op) / "preflight.json")) ++without_preflight_record_;
    return done;
  }
  bool converges(const Recorded& r, const CrashPoint& point, const Universe& u, bool& finalized) {
    host().wait_exit();
    EXPECT_TRUE(host().start()) << host().stderr_text();
    EXPECT_TRUE(host().wait_unit_gone(unit_of(point.op), std::chrono::seconds(60)));
    json retried = ok(checkpoint_request(u, point.op));
    if (!retried.is_object()) return false;
    json result = retried;
    if (retried.value("replayed", false)) {
      // The crash came after the journal recorded the verified result.
      result = retried["original_result"];
      json artifacts = retried["current_artifacts"];
      artifacts.erase("observed_at");
      artifacts.erase("archive_sha256");
      EXPECT_EQ(artifacts, (json{{"archive_present", true},
                                 {"archive_sha256_matches", true},
                                 {"manifest_sha256_matches", true},
                                 {"dump_log_sha256_matches", true}}));
    }
    finalized = result.value("finalized_after_interruption", false);
    result["finalized_after_interruption"] = false;

    const fs::path dir = artifacts(point.op);
    const json reserved = reservation(u.uuid);
    const json doc = inspect_doc(name_of(u.uuid));
    const bool same_result =
        comparable(result, {{u.uuid, r.universe_uuid}, {point.op, r.op}}) == comparable(r.result, {});
    const bool same_world =
        reserved["state"] == "checkpointed" &&
        reserved["detail"] ==
            json{{"archive_sha256", result["archive"]["sha256"]}, {"manifest_sha256", result["manifest"]["sha256"]}} &&
        sha256_of(dir / "checkpoint.tar.zst") == result["archive"]["sha256"] &&
        sha256_of(dir / "manifest.json") == result["manifest"]["sha256"] &&
        json::parse(read(dir / "manifest.json"))["dump_log"]["sha256"] == sha256_of(dir / "dump.log") &&
        doc["State"]["Checkpointed"] == true && doc["State"]["Status"] == "exited" &&
        query("SELECT status FROM operations WHERE id='" + point.op + "'") == "verified";
    const bool one_dump = dumps() == 1 && count({"start"}) == 0;
    EXPECT_EQ(comparable(result, {{u.uuid, r.universe_uuid}, {point.op, r.op}}), comparable(r.result, {}));
    EXPECT_TRUE(same_world) << reserved.dump() << "\n" << doc["State"].dump();
    EXPECT_EQ(dumps(), 1u);
    EXPECT_EQ(count({"start"}), 0u);
    return same_result && same_world && one_dump;
  }

  void report(const char* what, int tried, int converged_points, int finalized) {
    std::printf(
        "[ crash    ] checkpoint, %s: %d crash points tried, %d converged (%d by proving the dump the "
        "interrupted attempt made; %d without preflight.json)\n",
        what, tried, converged_points, finalized, without_preflight_record_);
    EXPECT_EQ(converged_points, tried);
  }

  int without_preflight_record_ = 0;
};

TEST_F(MigrationCheckpointCrash, AtEveryPodmanInvocation) {
  const Recorded r = record();
  ASSERT_FALSE(r.podman.empty());
  for (size_t i = 0; i < r.podman.size(); ++i)
    std::printf("[ podman %2zu] %s\n", i + 1, json(r.podman[i]).dump().c_str());
  int tried = 0, converged_points = 0, finalized_points = 0, k = 0;
  for (size_t i = 0; i < r.podman.size(); ++i) {
    for (const bool before : {true, false}) {
      const CrashPoint point(++k);
      ++tried;
      SCOPED_TRACE("daemon killed " + std::string(before ? "before" : "after") + " Podman invocation " +
                   std::to_string(i + 1) + " " + json(r.podman[i]).dump());
      const Universe u = prepare(point);
      sim().clear_calls();
      sim().add_hook(kill_at(r.podman, i, renames(r, u, point), before));
      EXPECT_TRUE(host().request(checkpoint_request(u, point.op)).contains("fixture_error"));
      sim().clear_hooks();
      bool finalized = false;
      if (converged(r, point, u, finalized)) {
        ++converged_points;
        finalized_points += finalized ? 1 : 0;
      }
    }
  }
  report("at every Podman invocation", tried, converged_points, finalized_points);
}

TEST_F(MigrationCheckpointCrash, AtEveryDurableWrite) {
  const Recorded r = record();
  ASSERT_FALSE(r.syncs.empty());
  for (size_t i = 0; i < r.syncs.size(); ++i) std::printf("[ write %2zu ] %s\n", i + 1, r.syncs[i].c_str());
  int tried = 0, converged_points = 0, finalized_points = 0;
  for (size_t i = 0; i < r.syncs.size(); ++i) {
    const CrashPoint point(static_cast<int>(i) + 1);
    ++tried;
    SCOPED_TRACE("daemon killed at durable write " + std::to_string(i + 1) + " (" + r.syncs[i] + ")");
    const Universe u = prepare(point);
    sim().clear_calls();
    std::vector<std::string> seen;
    {
      SyncKill tracer(host().daemon_pid(), static_cast<long>(i) + 1, host().root() / "syncs");
      ASSERT_TRUE(tracer.attached());
      EXPECT_TRUE(host().request(checkpoint_request(u, point.op)).contains("fixture_error"));
      seen = tracer.seen();
    }
    // The same write of the same run: only the names differ.
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(replaced(seen.back(), {{point.op, r.op}}), r.syncs[i]);
    bool finalized = false;
    if (converged(r, point, u, finalized)) {
      ++converged_points;
      finalized_points += finalized ? 1 : 0;
    }
  }
  report("at every durable write", tried, converged_points, finalized_points);
}

}  // namespace
}  // namespace zandrel::integration
