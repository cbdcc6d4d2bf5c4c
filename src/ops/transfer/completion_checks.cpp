/*
 * Holds the completion verdicts used by complete, each decided from values already read: the
 * authorization, the reservation and the container inspection. None of them reads or writes the
 * store.
 */
#include "ops/transfer/completion_checks.h"

#include "host/container_state.h"
#include "ops/transfer/outcome_binding.h"

namespace zandrel::transfer {

Status authorization_of(const std::optional<store::Authorization>& a, const std::string& universe_uuid,
                        const std::string& authorization_id) {
  // A row belonging to another universe gets the same refusal as a missing row.
  if (a && a->universe_uuid == universe_uuid) return ok_status();
  return failure("No transfer authorization with this ID is recorded for this universe on this host",
                 json{{"authorization_id", authorization_id}});
}

Result<CompletionStart> completion_start(const store::Authorization& a, const std::string& operation_id) {
  // An issued authorization starts a completion whatever its completed_by_operation holds.
  if (a.state == store::kAuthorizationIssued) return CompletionStart::complete;
  // Any non-issued state is answered again only when the recorded completing operation equals this
  // one. An empty completed_by_operation never matches and is reported as unknown.
  if (a.completed_by_operation == operation_id) return CompletionStart::answer_again;
  return failure("Authorization " + a.authorization_id + " was already completed by operation " +
                     a.completed_by_operation.value_or("unknown") + " (state " + a.state + "); nothing was changed",
                 json{{"authorization", a.view()}});
}

Status holds_authorization(const std::optional<store::Reservation>& held, const std::string& authorization_id) {
  // A missing reservation is a plain error, not a failure with details, unlike the refusal below.
  if (!held) return error("The universe has no migration reservation on this host");
  // Both the state and the authorization_id in the reservation's detail must match.
  if (held->state == "transfer_authorized" &&
      string_member(held->detail_value(), "authorization_id") == authorization_id)
    return ok_status();
  return failure("The reservation is in state " + held->state + " and does not hold this authorization",
                 json{{"reservation", held->view()}});
}

Status source_not_run_since(const universe::Lookup& inspection, const store::Reservation& held) {
  // An absent container passes. A present one must carry the reservation's container ID and have
  // no active process.
  if (!inspection || (string_member(*inspection, "Id") == held.container_id && !host::process_active(*inspection)))
    return ok_status();
  return failure(
      "The source container is running or has been replaced: an activity this protocol did not authorize; "
      "completion is refused and the source stays reserved",
      json{{"observed", host::state_view(*inspection)}, {"reservation", held.view()}});
}

CompletionRecord completion_record(const json& outcome, const std::string& authorization_id,
                                   const std::string& outcome_sha256, std::int64_t at) {
  // Only a result equal to kRestored moves the reservation to transferred; any other result value
  // ends the authorization without a restore.
  if (text_member(outcome, "result") == kRestored)
    return CompletionRecord{
        .authorization_state = store::kCompletedRestored,
        .reservation_state = "transferred",
        .reservation_patch = json{{"authorization_id", authorization_id},
                                  {"outcome_sha256", outcome_sha256},
                                  {"transferred_at", at},
                                  {"restored_container_id", member_or_null(outcome, "restored_container_id")},
                                  {"destination_operation_id", member_or_null(outcome, "destination_operation_id")}}};
  // Setting authorization_id to null in the patch clears it from the reservation, while the ended
  // ID and digest are kept under their own keys.
  return CompletionRecord{.authorization_state = store::kEndedNotRestored,
                          .reservation_state = "checkpointed",
                          .reservation_patch = json{{"authorization_id", nullptr},
                                                    {"ended_authorization_id", authorization_id},
                                                    {"ended_outcome_sha256", outcome_sha256}}};
}

}  // namespace zandrel::transfer
