/*
 * Checks the completion verdicts against fixtures from authorization() and held(). Each test
 * compares the exact refusal message, and for failures the details, with what
 * completion_checks.cpp produces.
 */
#include "ops/transfer/completion_checks.h"

#include <gtest/gtest.h>

namespace zandrel::transfer {
namespace completion_checks_test {

const std::string kUniverse = "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c";
const std::string kId = "a0000000-0000-4000-8000-00000000000a";
// Sixty-four 'c' characters, used as the container ID that held() reserves and the inspections
// compare against.
const std::string kContainer(64, 'c');

// completed_by defaults to empty, which models an authorization with no recorded completing
// operation.
store::Authorization authorization(const char* state, std::optional<std::string> completed_by = std::nullopt) {
  store::Authorization a;
  a.authorization_id = kId;
  a.operation_id = "auth-1";
  a.universe_uuid = kUniverse;
  a.checkpoint_operation_id = "ckpt-1";
  a.destination_host_uuid = "22222222-2222-4222-8222-222222222222";
  a.handoff_sha256 = std::string(64, 'h');
  a.state = state;
  a.completed_by_operation = std::move(completed_by);
  return a;
}

store::Reservation held(const char* state, const json& detail) {
  store::Reservation r;
  r.operation_id = "ckpt-1";
  r.container_id = kContainer;
  r.state = state;
  // A null detail leaves the reservation with no detail text, so no authorization_id can be read
  // from it.
  r.detail = detail.is_null() ? std::nullopt : std::optional<std::string>(detail.dump());
  return r;
}

// An ok status maps to an empty string, letting each expectation compare one string for both
// passing and refused cases.
std::string refusal(const Status& s) { return s.ok() ? "" : s.error().message; }

TEST(TransferCompletionChecks, OnlyAnAuthorizationOfThisUniverseIsCompleted) {
  const std::string none = "No transfer authorization with this ID is recorded for this universe on this host";
  EXPECT_EQ(refusal(authorization_of(std::nullopt, kUniverse, kId)), none);
  store::Authorization elsewhere = authorization("issued");
  // Only the universe differs from the fixture's, so the refusal comes from the universe
  // comparison alone.
  elsewhere.universe_uuid = "4f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c";
  const Status other = authorization_of(elsewhere, kUniverse, kId);
  EXPECT_EQ(refusal(other), none);
  EXPECT_EQ(*other.error().details, json({{"authorization_id", kId}}));
  EXPECT_EQ(refusal(authorization_of(authorization("issued"), kUniverse, kId)), "");
}

TEST(TransferCompletionChecks, ACompletedAuthorizationIsAnsweredAgainOnlyToTheOperationThatCompletedIt) {
  EXPECT_EQ(completion_start(authorization("issued"), "complete-1").value(), CompletionStart::complete);
  // Both terminal states are checked against the same completing operation and against a different
  // one.
  for (const char* state : {"completed_restored", "ended_not_restored"}) {
    SCOPED_TRACE(state);
    EXPECT_EQ(completion_start(authorization(state, "complete-1"), "complete-1").value(),
              CompletionStart::answer_again);
    auto other = completion_start(authorization(state, "complete-1"), "complete-2");
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().message, "Authorization " + kId + " was already completed by operation complete-1 (state " +
                                         state + "); nothing was changed");
    EXPECT_EQ(*other.error().details, json({{"authorization", authorization(state, "complete-1").view()}}));
  }
  // A completed authorization with no completing operation refuses even the matching operation and
  // names it unknown.
  auto unknown = completion_start(authorization("completed_restored"), "complete-1");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "Authorization " + kId +
                                         " was already completed by operation unknown (state completed_restored); "
                                         "nothing was changed");
}

TEST(TransferCompletionChecks, TheReservationMustHoldThisAuthorization) {
  const Status none = holds_authorization(std::nullopt, kId);
  EXPECT_EQ(refusal(none), "The universe has no migration reservation on this host");
  // The missing reservation is checked as a non-failure error, distinct from the detailed refusals
  // in the cases below.
  EXPECT_FALSE(none.error().is_failure());
  const json holding{{"authorization_id", kId}};
  struct Case {
    const char* state;
    json detail;
    bool holds;
  } cases[] = {
      {"transfer_authorized", holding, true},
      {"transfer_authorized", json{{"authorization_id", "b0000000-0000-4000-8000-00000000000b"}}, false},
      {"transfer_authorized", nullptr, false},
      {"checkpointed", holding, false},
      {"transferred", holding, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.detail.dump());
    const Status s = holds_authorization(held(c.state, c.detail), kId);
    EXPECT_EQ(
        refusal(s),
        c.holds ? "" : std::string("The reservation is in state ") + c.state + " and does not hold this authorization");
  }
}

TEST(TransferCompletionChecks, ASourceThatRanAgainOrWasReplacedRefusesAndAnAbsentOneDoesNot) {
  const std::string refused =
      "The source container is running or has been replaced: an activity this protocol did not authorize; completion "
      "is refused and the source stays reserved";
  const store::Reservation r = held("transfer_authorized", {{"authorization_id", kId}});
  struct Case {
    const char* what;
    universe::Lookup inspection;
    bool blocks;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"the stopped checkpoint", json{{"Id", kContainer}, {"State", {{"Status", "exited"}, {"Pid", 0}}}}, false},
      {"running again", json{{"Id", kContainer}, {"State", {{"Status", "running"}, {"Pid", 7}}}}, true},
      {"another container", json{{"Id", std::string(64, 'd')}, {"State", {{"Status", "exited"}, {"Pid", 0}}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Status s = source_not_run_since(c.inspection, r);
    EXPECT_EQ(refusal(s), c.blocks ? refused : "");
    // Details are checked only for refused cases, since an ok status carries none.
    if (!s.ok()) {
      EXPECT_EQ((*s.error().details)["reservation"], r.view());
    }
  }
}

TEST(TransferCompletionChecks, ARestoredOutcomeTransfersAndANotRestoredOneEndsTheAuthorization) {
  const json restored{{"result", "restored"},
                      {"restored_container_id", std::string(64, 'b')},
                      {"destination_operation_id", "restore-1"}};
  // The timestamp passed in appears unchanged as transferred_at in the patch.
  const CompletionRecord moved = completion_record(restored, kId, "digest", 1700000000);
  EXPECT_STREQ(moved.authorization_state, "completed_restored");
  EXPECT_STREQ(moved.reservation_state, "transferred");
  EXPECT_EQ(moved.reservation_patch, (json{{"authorization_id", kId},
                                           {"outcome_sha256", "digest"},
                                           {"transferred_at", 1700000000},
                                           {"restored_container_id", std::string(64, 'b')},
                                           {"destination_operation_id", "restore-1"}}));
  // The destination_operation_id of a not_restored outcome is not copied into the reservation
  // patch.
  const json not_restored{{"result", "not_restored"}, {"destination_operation_id", "abort-1"}};
  const CompletionRecord ended = completion_record(not_restored, kId, "digest", 1700000000);
  EXPECT_STREQ(ended.authorization_state, "ended_not_restored");
  EXPECT_STREQ(ended.reservation_state, "checkpointed");
  EXPECT_EQ(ended.reservation_patch,
            (json{{"authorization_id", nullptr}, {"ended_authorization_id", kId}, {"ended_outcome_sha256", "digest"}}));
}

}  // namespace completion_checks_test
}  // namespace zandrel::transfer
