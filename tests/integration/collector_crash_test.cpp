// Crash and retry of garbage_collect_apply. An uninterrupted apply is
// recorded first (its Podman invocations and durable writes); then, for each
// Podman invocation, the daemon is SIGKILLed just before it (it never acts)
// or just after it, and for each durable write at the entry of its sync. The
// daemon is restarted and the same request repeated under the same operation
// ID: every run must end with its effect taken once, verified from outside,
// and the apply terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "collector_support.h"
#include "crash_support.h"
#include "fixture/sync_kill.h"

namespace zandrel::integration {
namespace {

using testhost::SyncKill;

// Runs the kill-and-retry loop. Every crash point gets its own universe and operation IDs, so its
// rows never mix with those of another point on the same host.
class CollectorCrash : public CollectorHosts {
 protected:
  // Holds the universe, the plan operation ID, the apply operation ID and an authorization id.
  // Only the class 3 setup fills the authorization id; it stays empty otherwise.
  struct Point {
    std::string u, plan_op, op, id;
  };
  // Point k of a base uses universe(base + k) and crash IDs built from "gcp" and "gca" with k; for
  // example, base 500 and k 3 give universe(503).
  static Point point(int base, int k) { return Point{universe(base + k), crash_id("gcp", k), crash_id("gca", k), ""}; }
  // Maps the recorded point's names to another point's, so a hook built from the recorded Podman
  // arguments matches the same invocation made for the new point. The id pair is added only when
  // setup filled it.
  static Renames to_point(const Point& from, const Point& to) {
    Renames names{{from.u, to.u}, {from.plan_op, to.plan_op}, {from.op, to.op}};
    if (!from.id.empty()) names.emplace_back(from.id, to.id);
    return names;
  }
  // Waits for the killed daemon to exit and clears the kill hooks before restarting, so the retry
  // runs with no hook.
  static void restart(Host& host) {
    host.wait_exit();
    host.sim().clear_hooks();
    EXPECT_TRUE(host.start()) << host.stderr_text();
  }
  // The terminal record a retry answered: its own, or the one it replays.
  static json record_of(const json& reply) {
    // A retry that finds the apply already terminal answers with replayed true and the first
    // result in original_result; the judge gets that record in either case.
    const json data = reply.value("data", json());
    return data.value("replayed", false) ? data["original_result"] : data;
  }

  // Records the uninterrupted run of point 0, then kills the daemon at every
  // Podman invocation and durable write of it for a fresh point each, and
  // judges each retried point. `setup` makes a point's world and its plan.
  template <typename Setup, typename Request, typename Judge>
  void at_every_crash_point(Host& host, int base, const char* what, Setup setup, Request request, Judge judge) {
    Point recorded = point(base, 0);
    setup(recorded);
    host.sim().clear_calls();
    std::vector<std::string> syncs;
    json reply;
    {
      // A SyncKill with count 0 only records the durable writes, and the recorded request must
      // succeed. The later loop passes i + 1 to kill at that write.
      SyncKill tracer(host.daemon_pid(), 0, host.root() / "syncs");
      ASSERT_TRUE(tracer.attached());
      reply = host.request(request(recorded));
      syncs = tracer.seen();
    }
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
    ASSERT_TRUE(judge(recorded, record_of(reply)));
    // The recorded Podman argument lists are printed along with the writes, so a failing point can
    // be matched to what it interrupted.
    std::vector<std::vector<std::string>> podman;
    for (const json& call : host.sim().calls()) podman.push_back(call["args"].get<std::vector<std::string>>());
    for (size_t i = 0; i < podman.size(); ++i)
      std::printf("[ podman %2zu] %s\n", i + 1, json(podman[i]).dump().c_str());
    for (size_t i = 0; i < syncs.size(); ++i) std::printf("[ write %2zu ] %s\n", i + 1, syncs[i].c_str());

    // k numbers the points from 1, since point 0 is the recorded run. tried and converged must be
    // equal at the end.
    int k = 0, tried = 0, converged = 0;
    auto retried = [&](const Point& p) {
      restart(host);
      const json again = host.request(request(p));
      ++tried;
      const bool done = again.value("ok", false) && judge(p, record_of(again));
      EXPECT_TRUE(done) << again.dump();
      converged += done ? 1 : 0;
    };
    // Each invocation gives two points, killed before it and after it. A run of 3 invocations and
    // 5 writes therefore yields 6 + 5 = 11 points, universes base + 1 to base + 11.
    for (size_t i = 0; i < podman.size(); ++i)
      for (const bool before : {true, false}) {
        Point p = point(base, ++k);
        SCOPED_TRACE("daemon killed " + std::string(before ? "before" : "after") + " Podman invocation " +
                     std::to_string(i + 1) + " " + json(podman[i]).dump());
        setup(p);
        host.sim().clear_calls();
        // kill_at fires at invocation i, with arguments renamed to this point. The interrupted
        // request must come back with fixture_error rather than a daemon reply.
        host.sim().add_hook(kill_at(podman, i, to_point(recorded, p), before));
        EXPECT_TRUE(host.request(request(p)).contains("fixture_error"));
        retried(p);
      }
    const int podman_points = tried;
    for (size_t i = 0; i < syncs.size(); ++i) {
      Point p = point(base, ++k);
      SCOPED_TRACE("daemon killed at durable write " + std::to_string(i + 1) + " (" + syncs[i] + ")");
      setup(p);
      host.sim().clear_calls();
      {
        // Passing i + 1 kills the daemon at the entry of the (i + 1)-th durable write's sync,
        // counting the same way as the recorded list.
        SyncKill tracer(host.daemon_pid(), static_cast<long>(i) + 1, host.root() / "syncs");
        ASSERT_TRUE(tracer.attached());
        EXPECT_TRUE(host.request(request(p)).contains("fixture_error"));
      }
      retried(p);
    }
    std::printf(
        "[ crash    ] %s: %d crash points tried (%d at Podman invocations, %d at durable writes), %d "
        "converged\n",
        what, tried, podman_points, tried - podman_points, converged);
    EXPECT_EQ(converged, tried);
  }

  // Parses the count with std::stoi, which throws if the query returns text that is not a number.
  int count(Host& host, const std::string& query) { return std::stoi(sql_text(host, query)); }
};

// For class 2, the judge requires a committed, verified effect; a collected reservation; exactly
// one history row and one tombstone, the latter naming this operation; and a verified operation.
// Exactly one row shows no crash point collected twice.
TEST_F(CollectorCrash, ACollectedReservationIsTakenOnceAtEveryCrashPoint) {
  at_every_crash_point(
      *source_, 500, "class 2 collection",
      [&](Point& p) {
        container_gone(p.u);
        ok(*source_, plan_request(p.plan_op, {{"universe_uuids", {p.u}}}));
      },
      [&](const Point& p) {
        return apply_request(p.op, p.plan_op,
                             json::array({reservation_target("terminal_reservation_container_absent", p.u)}));
      },
      [&](const Point& p, const json& record) {
        const std::string where = " WHERE universe_uuid='" + p.u + "'";
        const json& result = record["results"][0];
        const bool same =
            record["status"] == "verified" && result["verified"] == true && result["applied"] == true &&
            result["effect_state"] == "committed" &&
            sql_text(*source_, "SELECT state FROM migration_reservations" + where) == "collected" &&
            count(*source_, "SELECT COUNT(*) FROM migration_collection_history" + where) == 1 &&
            count(*source_, "SELECT COUNT(*) FROM migration_universe_tombstones" + where) == 1 &&
            sql_text(*source_, "SELECT collected_by_operation FROM migration_universe_tombstones" + where) == p.op &&
            sql_text(*source_, "SELECT status FROM operations WHERE id='" + p.op + "'") == "verified";
        EXPECT_TRUE(same) << record.dump();
        return same;
      });
}

TEST_F(CollectorCrash, AReleasedCheckpointIsCollectedOnceAtEveryCrashPoint) {
  at_every_crash_point(
      *source_, 700, "class 1 collection",
      [&](Point& p) {
        not_restored(p.u);
        ok(*source_, plan_request(p.plan_op, {{"universe_uuids", {p.u}}}));
      },
      [&](const Point& p) {
        return apply_request(
            p.op, p.plan_op,
            json::array({reservation_target("terminal_reservation_all_authorizations_not_restored", p.u)}));
      },
      [&](const Point& p, const json& record) {
        const std::string where = " WHERE universe_uuid='" + p.u + "'";
        const json& result = record["results"][0];
        // value_or(json()) turns a missing container into null, so the value() reads fall back to
        // their defaults and the judge fails instead of throwing.
        const json container = source_->sim().container(name_of(p.u)).value_or(json());
        // For class 1, the container must still exist, exited and checkpointed. The collection
        // only records the decision and never starts or removes the container.
        const bool same = record["status"] == "verified" && result["verified"] == true &&
                          result["container_before"]["present"] == true &&
                          sql_text(*source_, "SELECT state FROM migration_reservations" + where) == "collected" &&
                          count(*source_, "SELECT COUNT(*) FROM migration_collection_history" + where) == 1 &&
                          count(*source_, "SELECT COUNT(*) FROM migration_universe_tombstones" + where) == 1 &&
                          container.value("status", "") == "exited" && container.value("checkpointed", false) &&
                          sql_text(*source_, "SELECT status FROM operations WHERE id='" + p.op + "'") == "verified";
        EXPECT_TRUE(same) << record.dump() << "\ncontainer " << container.dump();
        return same;
      });
}

TEST_F(CollectorCrash, AFailedClaimIsClosedOnceAtEveryCrashPoint) {
  at_every_crash_point(
      *destination_, 600, "class 3 delegated abort",
      [&](Point& p) {
        // The authorization id comes from the handover made in setup, which is why class 3 fills
        // Point::id here. The restore operation ID is taken from the apply's, so it is distinct at
        // every point.
        p.id = handed_over(p.u);
        failed_restore(p.u, p.id, "rst-" + p.op, "fail");
        ok(*destination_, plan_request(p.plan_op, {{"universe_uuids", {p.u}}}));
      },
      [&](const Point& p) { return apply_request(p.op, p.plan_op, json::array({claim_target(p.u, p.id)})); },
      [&](const Point& p, const json& record) {
        const json& result = record["results"][0];
        const json detail = json::parse(sql_text(
            *destination_, "SELECT detail FROM migration_restore_claims WHERE authorization_id='" + p.id + "'"));
        // For class 3, the claim must be not_restored and closed by this operation, the leftover
        // container gone, the outcome not_restored, and the operation verified.
        const bool same =
            record["status"] == "verified" && result["verified"] == true && result["applied"] == true &&
            result["effect_state"] == "committed" &&
            sql_text(*destination_, "SELECT state FROM migration_restore_claims WHERE authorization_id='" + p.id +
                                        "'") == "not_restored" &&
            detail["closed_by_operation"] == p.op && !destination_->sim().container(name_of(p.u)).has_value() &&
            outcome_document(p.id)["result"] == "not_restored" &&
            sql_text(*destination_, "SELECT status FROM operations WHERE id='" + p.op + "'") == "verified";
        EXPECT_TRUE(same) << record.dump() << "\nclaim detail " << detail.dump();
        return same;
      });
}

}  // namespace
}  // namespace zandrel::integration
