/*
 * Pins resume_step, resumable and settled_by_another against a fixture reservation of operation
 * ckpt-1 and hand-built inspection documents. held builds the reservation, while running and
 * dumped build the two container shapes a retry may meet. Each case then edits one of them to move
 * a single fact, such as the container ID, the start time, the dump time or the type of
 * Checkpointed.
 */
#include "ops/migration/resume_decision.h"

#include <gtest/gtest.h>

namespace zandrel::migration {
namespace resume_decision_test {

const std::string kContainer(64, 'c');
constexpr const char* kStarted = "2024-05-01T10:00:00.123456789Z";
constexpr std::int64_t kReservedAt = 1714557600;  // 2024-05-01T10:00:00Z

// created_at is kReservedAt, so each dump time can be placed before, at or after the reservation.
store::Reservation held(const char* state) {
  store::Reservation r;
  r.operation_id = "ckpt-1";
  r.container_id = kContainer;
  r.container_started_at = kStarted;
  r.state = state;
  r.created_at = kReservedAt;
  return r;
}

// A different started text stands for the same container started again, which then no longer
// matches container_started_at.
json running(const std::string& started = kStarted) {
  return json{{"Id", kContainer}, {"State", {{"Status", "running"}, {"Pid", 42}, {"StartedAt", started}}}};
}

// An exited container with a dump. The default dump time is five seconds after kReservedAt, so it
// counts as made since the reservation.
json dumped(const char* checkpointed_at = "2024-05-01T10:00:05Z") {
  return json{{"Id", kContainer},
              {"State",
               {{"Status", "exited"},
                {"Pid", 0},
                {"StartedAt", kStarted},
                {"Checkpointed", true},
                {"CheckpointedAt", checkpointed_at}}}};
}

TEST(MigrationCheckpointResume, AReservationThatMovedOnIsNeverResumed) {
  for (const char* state : {"reserved", "checkpointing", "checkpoint_failed", "checkpointed"}) {
    EXPECT_TRUE(resumable(state)) << state;
    // Even with a finished dump on hand, every resumable state gets past the refusal.
    EXPECT_NE(resume_step(held(state), dumped()), ResumeStep::refuse) << state;
  }
  for (const char* state : {"transfer_authorized", "transferred", "released", "abandoned", "collected"}) {
    EXPECT_FALSE(resumable(state)) << state;
    EXPECT_EQ(resume_step(held(state), dumped()), ResumeStep::refuse) << state;
    // Refusal also wins over an absent container, since the state is judged before the inspection.
    EXPECT_EQ(resume_step(held(state), std::nullopt), ResumeStep::refuse) << state;
  }
}

TEST(MigrationCheckpointResume, ARetryProvesItsOwnDumpOrCapturesTheSameProcessAndNothingElse) {
  json other = dumped();
  other["Id"] = std::string(64, 'd');
  json started_again = running("2024-05-01T11:00:00Z");
  json running_checkpointed = running();
  // Running yet marked checkpointed fits neither step: finalize needs the process stopped, and
  // capture_again needs no mark.
  running_checkpointed["State"]["Checkpointed"] = true;
  running_checkpointed["State"]["CheckpointedAt"] = "2024-05-01T10:00:05Z";
  json stopped = running();
  stopped["State"]["Status"] = "exited";
  stopped["State"]["Pid"] = 0;
  json checkpointed_as_text = dumped();
  // The string "true" must not count as checkpointed; only a boolean does.
  checkpointed_as_text["State"]["Checkpointed"] = "true";
  // A dump time with no zone is expected to give no epoch, so the dump cannot be proven.
  json at_without_zone = dumped("2024-05-01T10:00:05");
  struct Case {
    const char* what;
    const char* state;
    universe::Lookup inspection;
    ResumeStep step;
  } cases[] = {
      {"the container is gone", "checkpointing", std::nullopt, ResumeStep::source_absent},
      {"a dump since the reservation", "checkpointing", dumped(), ResumeStep::finalize},
      {"a dump in the reservation's second", "checkpoint_failed", dumped("2024-05-01T10:00:00Z"), ResumeStep::finalize},
      {"a dump before the reservation", "checkpointing", dumped("2024-05-01T09:59:59Z"), ResumeStep::neither},
      {"a dump time Podman did not write", "checkpointing", at_without_zone, ResumeStep::neither},
      {"checkpointed said as text", "checkpointing", checkpointed_as_text, ResumeStep::neither},
      {"a checkpointed reservation proven again", "checkpointed", dumped(), ResumeStep::finalize},
      {"another container under the name", "checkpointing", other, ResumeStep::neither},
      {"the same process still running", "reserved", running(), ResumeStep::capture_again},
      {"the same process after a failed attempt", "checkpoint_failed", running(), ResumeStep::capture_again},
      {"a checkpointed reservation is never recaptured", "checkpointed", running(), ResumeStep::neither},
      {"started again since", "checkpointing", started_again, ResumeStep::neither},
      {"running but marked checkpointed", "checkpointing", running_checkpointed, ResumeStep::neither},
      {"stopped without a dump", "checkpoint_failed", stopped, ResumeStep::neither},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resume_step(held(c.state), c.inspection), c.step);
  }
}

TEST(MigrationCheckpointResume, OnlyASettledReservationOfAnotherOperationMakesRoom) {
  struct Case {
    const char* state;
    const char* operation;
    bool settled;
  } cases[] = {
      {"released", "ckpt-2", true},      {"collected", "ckpt-2", true},         {"released", "ckpt-1", false},
      {"abandoned", "ckpt-2", false},    {"transferred", "ckpt-2", false},      {"checkpoint_failed", "ckpt-2", false},
      {"checkpointed", "ckpt-2", false}, {"restored_locally", "ckpt-2", false},
  };
  // Both conditions are needed: a settled reservation of ckpt-1 itself, or an unsettled one of
  // ckpt-2 such as abandoned, makes no room.
  for (const auto& c : cases)
    EXPECT_EQ(settled_by_another(held(c.state), c.operation), c.settled) << c.state << " " << c.operation;
}

}  // namespace resume_decision_test
}  // namespace zandrel::migration
