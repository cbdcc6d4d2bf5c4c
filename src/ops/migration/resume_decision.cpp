/*
 * Decides what a retry of a checkpoint operation does with its reservation, from the stored
 * reservation and one fresh inspection of the container. The reservation state is judged first,
 * then whether the container exists, then whether it holds a dump made since the reservation, and
 * then whether the reserved process still runs unchanged. Anything else falls to neither.
 */
#include "ops/migration/resume_decision.h"

#include "host/container_state.h"

namespace zandrel::migration {

bool resumable(const std::string& state) {
  return state == "reserved" || state == "checkpointing" || state == "checkpoint_failed" || state == "checkpointed";
}

ResumeStep resume_step(const store::Reservation& held, const universe::Lookup& inspection) {
  if (!resumable(held.state)) return ResumeStep::refuse;
  // This comes after the state check, so a reservation that moved on is refused even when its
  // container is gone.
  if (!inspection) return ResumeStep::source_absent;
  const json& doc = *inspection;
  const bool same_container = string_member(doc, "Id") == held.container_id;
  const bool checkpointed = is_true(host::state_copy(doc, "Checkpointed"));
  const json checkpointed_at = host::state_copy(doc, "CheckpointedAt");
  // A CheckpointedAt that is not a string, or text host::epoch cannot read, leaves no epoch, which
  // rules out finalize.
  const auto checkpointed_epoch =
      checkpointed_at.is_string() ? host::epoch(checkpointed_at.get_ref<const std::string&>()) : std::nullopt;
  // A dump made since this reservation, with the container stopped by it.
  if (same_container && checkpointed && checkpointed_epoch && *checkpointed_epoch >= held.created_at &&
      !host::process_active(doc))
    return ResumeStep::finalize;
  // A checkpointed reservation is only ever proven again, never recaptured.
  if (held.state != "checkpointed" && same_container && host::status(doc) == "running" &&
      host::started_at_text(doc) == held.container_started_at && !checkpointed)
    return ResumeStep::capture_again;
  return ResumeStep::neither;
}

bool settled_by_another(const store::Reservation& earlier, const std::string& operation_id) {
  return earlier.operation_id != operation_id && (earlier.state == "released" || earlier.state == "collected");
}

}  // namespace zandrel::migration
