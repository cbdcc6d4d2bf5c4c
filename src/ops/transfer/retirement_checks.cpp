/*
 * Holds the checks retirement makes before removing a source container, and the record of such a
 * removal. retirable tests the reservation and the authorization. removable tests the container
 * that Podman reports under the universe name. removal_record and own_removal write and read back
 * the entry kept under kRetirementRemovalKey. This lets a retry tell its own earlier removal apart
 * from another operation's.
 */
#include "ops/transfer/retirement_checks.h"

#include "host/container_state.h"

namespace zandrel::transfer {

Status retirable(const std::optional<store::Reservation>& held, const std::optional<store::Authorization>& a,
                 const std::string& universe_uuid, const std::string& authorization_id) {
  // With no reservation, the failure carries an empty object, since there is no reservation view
  // to attach.
  if (!held) return failure("The universe has no migration reservation on this host", json::object());
  const json reservation{{"reservation", held->view()}};
  // The reservation must be transferred, and its detail must name this same authorization. A
  // reservation transferred under another authorization ID is refused.
  if (held->state != "transferred" || string_member(held->detail_value(), "authorization_id") != authorization_id)
    return failure("Retirement requires a transferred reservation completed by authorization " + authorization_id +
                       " (state " + held->state + "); nothing was removed",
                   reservation);
  // The authorization must exist, belong to this universe and be in kCompletedRestored. A
  // completion recorded as not_restored is refused here.
  if (!a || a->universe_uuid != universe_uuid || a->state != store::kCompletedRestored)
    return failure("The authorization is not recorded as completed by a verified restore; nothing was removed",
                   reservation);
  return ok_status();
}

Status removable(const json& observed, const store::Reservation& held) {
  // Only the exact reserved container ID passes; another container holding the name is refused.
  if (string_member(observed, "Id") != held.container_id)
    return failure("The container under the universe name is not the reserved source; nothing was removed",
                   json{{"observed", host::state_view(observed)}, {"reservation", held.view()}});
  const json checkpointed = host::state_copy(observed, "Checkpointed");
  // The container is refused when a process is active or when the copied Checkpointed value is not
  // true, and that value is returned for inspection.
  if (host::process_active(observed) || !is_true(checkpointed))
    return failure(
        "The source is running or no longer in its checkpointed state (it may have run after the checkpoint); "
        "nothing was removed",
        json{{"observed", host::state_view(observed)}, {"checkpointed", checkpointed}});
  return ok_status();
}

json removal_record(const std::string& container_id, const std::string& operation_id, const json& static_dir) {
  return json{{"container_id", container_id}, {"operation_id", operation_id}, {"static_dir", static_dir}};
}

// Returns the record only when both the container and the operation match, so a removal recorded
// by another operation yields nullopt.
std::optional<json> own_removal(const json& detail, const std::string& container_id, const std::string& operation_id) {
  const json* recorded = member(detail, kRetirementRemovalKey);
  if (!recorded || string_member(*recorded, "container_id") != container_id ||
      string_member(*recorded, "operation_id") != operation_id)
    return std::nullopt;
  return *recorded;
}

}  // namespace zandrel::transfer
