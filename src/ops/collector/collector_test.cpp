/*
 * Tests three collector rules without a host: the reclaim allowance held in the operation tables
 * of an in-memory database, the check that an apply target matches the plan's record of it, and
 * the verdict drawn from a runtime-process report. The plan is a literal JSON document and the
 * process reports are literal objects, so each expectation follows from the input alone.
 */
#include "containment/attempt_processes.h"
#include "ops/collector/effects.h"
#include "ops/collector/plan.h"
#include "store/schema.h"
#include "store/test_support.h"

#include <gtest/gtest.h>

namespace zandrel::collector {
namespace {

// With an allowance of 2, gc-1 gets slots 1 and 2, and its third request returns no slot and
// writes no row, so the count stays at 2 and only a and b are stored. gc-2 starts again at slot 1,
// because the count is kept per operation.
TEST(CollectorReclaim, TheAllowanceIsReservedDurablyAndNeverExceeded) {
  auto db = testing::memory_db();
  ASSERT_TRUE(store::apply_operation_schema(db).ok());
  EXPECT_EQ(reserve_reclaim(db, "gc-1", "a", 2).value(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(reserve_reclaim(db, "gc-1", "b", 2).value(), std::optional<std::uint64_t>(2));
  EXPECT_EQ(reserve_reclaim(db, "gc-1", "c", 2).value(), std::nullopt);
  EXPECT_EQ(reserve_reclaim(db, "gc-2", "a", 2).value(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(reclaim_reservations(db, "gc-1").value(), 2u);
  EXPECT_EQ(db::query_text(db,
                           "SELECT group_concat(candidate_key) FROM garbage_collection_reclaim_attempts WHERE "
                           "operation_id='gc-1'")
                .value(),
            "a,b");
}

// Each key exercises one refusal: u-0 is not in the plan, u-1 has a null class, u-3 is asked for
// under a class other than its own, and u-2 is blocked. Only u-3 under its planned class returns
// the candidate.
TEST(CollectorPlanned, ATargetIsAppliedOnlyAsThePlanFoundIt) {
  const json plan{{"candidates",
                   {{{"key", "u-1"}, {"class", nullptr}, {"collectable", false}, {"blockers", {"b"}}},
                    {{"key", "u-2"},
                     {"class", "terminal_reservation_container_absent"},
                     {"collectable", false},
                     {"blockers", {"held"}}},
                    {{"key", "u-3"}, {"class", "terminal_reservation_container_absent"}, {"collectable", true}}}}};
  const auto target = [](const char* u) { return Target{"terminal_reservation_container_absent", u, ""}; };
  EXPECT_EQ(planned(plan, target("u-0")).error().message, "The plan did not examine u-0; nothing was collected");
  EXPECT_EQ(planned(plan, target("u-1")).error().message,
            "The plan classified u-1 as null, not as terminal_reservation_container_absent; nothing was collected");
  // The planned class appears in the message in quotes and a null class appears as null, which
  // suggests the message prints the class as JSON.
  const auto other = planned(plan, Target{"terminal_reservation_all_authorizations_not_restored", "u-3", ""});
  EXPECT_EQ(other.error().message,
            "The plan classified u-3 as \"terminal_reservation_container_absent\", not as "
            "terminal_reservation_all_authorizations_not_restored; nothing was collected");
  const auto blocked = planned(plan, target("u-2"));
  EXPECT_EQ(blocked.error().message, "The plan found u-2 blocked; nothing was collected");
  // A blocked refusal carries the plan's blockers in its details, so the caller can see why the
  // plan held the target back.
  EXPECT_EQ((*blocked.error().details)["planned_blockers"], json::array({"held"}));
  EXPECT_EQ(planned(plan, target("u-3")).value()["key"], "u-3");
}

// Only an explicit known:true gives a verdict other than unknown. After that, a negative count and
// a non-boolean authorizes_reclaim are invalid. Processes without authority are unprovable.
// Processes with authority need reclaim unless reclaim was requested, in which case they are
// reclaimable. A count of zero is clear.
TEST(AttemptProcesses, OneVerdictForEveryReport) {
  using containment::AttemptProcesses;
  const struct {
    json report;
    bool reclaim;
    AttemptProcesses verdict;
  } cases[] = {
      {{{"known", true}, {"count", 0}, {"authorizes_reclaim", false}}, false, AttemptProcesses::clear},
      {{{"known", false}, {"count", 0}, {"authorizes_reclaim", false}}, true, AttemptProcesses::unknown},
      {{{"count", 0}}, true, AttemptProcesses::unknown},
      {{{"known", true}, {"count", -1}, {"authorizes_reclaim", true}}, true, AttemptProcesses::invalid_count},
      {{{"known", true}, {"count", 1}, {"authorizes_reclaim", "yes"}}, true, AttemptProcesses::invalid_verdict},
      {{{"known", true}, {"count", 2}, {"authorizes_reclaim", false}}, true, AttemptProcesses::unprovable},
      {{{"known", true}, {"count", 2}, {"authorizes_reclaim", true}}, false, AttemptProcesses::needs_reclaim},
      {{{"known", true}, {"count", 2}, {"authorizes_reclaim", true}}, true, AttemptProcesses::reclaimable},
  };
  for (const auto& c : cases) {
    // The trace prints the failing row's report, because the rows have no names.
    SCOPED_TRACE(c.report.dump());
    EXPECT_EQ(containment::attempt_processes(c.report, c.reclaim), c.verdict);
  }
}

}  // namespace
}  // namespace zandrel::collector
