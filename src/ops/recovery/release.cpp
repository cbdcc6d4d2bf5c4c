/*
 * Performs the release and abandon steps on a checkpoint's reservation. Each loads the reservation
 * for the requested checkpoint and answers at once if an earlier attempt of the same operation
 * already made its change. Otherwise it computes blockers from the reservation, the observation
 * and the issued transfer authorizations, and refuses with the full picture when any remain. With
 * no blockers, it merges the new state with details of who made the change and when, then returns
 * a verified answer.
 */
#include "ops/recovery/release.h"

#include "common/clock.h"
#include "host/container_state.h"
#include "ops/recovery/texts.h"
#include "store/authorization.h"
#include "store/reservation.h"
#include "universe/source_recovery.h"

namespace zandrel::recovery {
namespace {

// An engaged lookup holding JSON null counts as no container, the same as an empty lookup.
bool document(const universe::Lookup& inspection) { return inspection && !inspection->is_null(); }

json observed_view(const universe::Lookup& inspection) {
  return document(inspection) ? host::state_view(*inspection) : json(nullptr);
}

// Each refusal carries the blockers, the unchanged reservation, the observation and the
// authorizations, so the caller can see why it was refused without another query.
Error not_met(const char* message, const universe::Blockers& blockers, const store::Reservation& held,
              const universe::Lookup& inspection, const json& authorizations) {
  return failure(message, json{{"blockers", blockers},
                               {"reservation", held.view()},
                               {"observed", observed_view(inspection)},
                               {"transfer_authorizations", authorizations}});
}

// Only a boolean true counts; a missing key or a value that is not a boolean means the archive is
// not taken to match.
bool archive_matches(const json& artifacts) {
  const json matches = member_or_null(artifacts, "archive_sha256_matches");
  return matches.is_boolean() && matches.get<bool>();
}

// The release result from the reservation as it now stands.
json released_result(const journal::Attempt& attempt, const CheckpointRequest& request,
                     const store::Reservation& released, const json& observed, const json& artifacts,
                     bool memory_kept) {
  // released_from_state is read from the reservation's stored detail, so a first answer and a
  // replayed one show the same recorded value.
  return json{
      {"status", "verified"},
      {"operation", "migration_release"},
      {"universe_uuid", attempt.universe_uuid},
      {"checkpoint_operation_id", request.checkpoint_operation_id},
      {"container_id", released.container_id},
      {"released_from_state", member_or_null(released.detail_value(), "released_from_state")},
      {"reservation", {{"state", "released"}}},
      {"source_observed", observed},
      {"artifacts", artifacts},
      {"generic_operations", "create, start, delete and clone are available again for this universe"},
      {"memory", memory_kept
                     ? "the checkpointed memory is preserved: migration_restore_local resumes it, an ordinary start "
                       "begins the application afresh without it"
                     : "no preserved memory remains for this reservation: only an ordinary start is possible, and it "
                       "begins the application afresh"},
      {"effects", kNothingStarted},
      {"scope", kRecoveryScope}};
}

json abandoned_result(const journal::Context& ctx, const journal::Attempt& attempt, const CheckpointRequest& request,
                      const std::string& container_id, const std::string& from_state, const json& artifacts) {
  return json{
      {"status", "verified"},
      {"operation", "migration_abandon"},
      {"universe_uuid", attempt.universe_uuid},
      {"checkpoint_operation_id", request.checkpoint_operation_id},
      {"container_id", container_id},
      {"abandoned_from_state", from_state},
      {"reservation", {{"state", "abandoned"}}},
      {"artifacts", artifacts},
      {"artifact_directory", ctx.layout.migration(request.checkpoint_operation_id)},
      {"universe_uuid_still_refused",
       "create, start, delete and clone stay refused for this universe on this host; only a verified restore of a "
       "handoff from another host brings it back"},
      {"memory", "the preserved artifacts are kept as evidence; abandonment gives up the local restore path for them"},
      {"effects", kNothingStarted},
      {"scope", kRecoveryScope}};
}

// Whether an earlier attempt of this very operation already moved the
// reservation to `state`: its change stands, and the retry answers it
// instead of refusing the state it made.
bool settled_by(const store::Reservation& held, const char* state, const char* by_key,
                const journal::Attempt& attempt) {
  // Both the state and the recorded operation ID must match; a reservation another operation moved
  // to this state goes on to the blocker checks.
  return held.state == state && string_member(held.detail_value(), by_key) == attempt.operation_id;
}

}  // namespace

Result<json> release(const journal::Context& ctx, const journal::Attempt& attempt, const CheckpointRequest& request,
                     const universe::Lookup& inspection) {
  const std::string& universe = attempt.universe_uuid;
  ZANDREL_ASSIGN(store::Reservation held,
                 universe::checkpoint_reservation(ctx.db, universe, request.checkpoint_operation_id));
  // The source is observed before the settled check because the replay path also needs
  // kept_checkpoint to word its memory note.
  const universe::SourceObservation seen = universe::observe_source(held.container_id, inspection);
  if (settled_by(held, "released", "released_by_operation", attempt)) {
    ZANDREL_ASSIGN(json artifacts, universe::artifacts_of(ctx.layout, held));
    // A replay answers with the observation stored at release rather than a fresh one, while the
    // artifacts are recomputed now.
    return released_result(attempt, request, held, member_or_null(held.detail_value(), "observed_at_release"),
                           artifacts, seen.kept_checkpoint || archive_matches(artifacts));
  }
  ZANDREL_ASSIGN(json authorizations, store::issued_for_reservation(ctx.db, universe, request.checkpoint_operation_id));
  const universe::Blockers blockers = universe::release_blockers(held, seen, authorizations);
  if (!blockers.empty())
    return not_met("Release preconditions not met; the reservation is unchanged and nothing was started", blockers,
                   held, inspection, authorizations);
  // The artifacts are computed before the merge, so an error here leaves the reservation
  // unchanged.
  ZANDREL_ASSIGN(json artifacts, universe::artifacts_of(ctx.layout, held));
  const json observed = observed_view(inspection);
  ZANDREL_TRY(store::merge_state(ctx.db, universe, "released",
                                 json{{"released_by_operation", attempt.operation_id},
                                      {"released_at", now()},
                                      {"released_from_state", held.state},
                                      {"released_container_id", held.container_id},
                                      {"observed_at_release", observed}}));
  // The answer is built from the reservation as re-read after the merge, so its detail includes
  // the released_from_state just written; a reservation that cannot be found is an error.
  ZANDREL_ASSIGN(auto now_held, store::reservation(ctx.db, universe));
  if (!now_held) return error("Reservation not found after release");
  // Memory counts as kept when the observation found Podman's kept checkpoint, or when the archive
  // hash matched.
  return released_result(attempt, request, *now_held, observed, artifacts,
                         seen.kept_checkpoint || archive_matches(artifacts));
}

Result<json> abandon(const journal::Context& ctx, const journal::Attempt& attempt, const CheckpointRequest& request,
                     const universe::Lookup& inspection) {
  const std::string& universe = attempt.universe_uuid;
  ZANDREL_ASSIGN(store::Reservation held,
                 universe::checkpoint_reservation(ctx.db, universe, request.checkpoint_operation_id));
  if (settled_by(held, "abandoned", "abandoned_by_operation", attempt)) {
    ZANDREL_ASSIGN(json artifacts, universe::artifacts_of(ctx.layout, held));
    const json detail = held.detail_value();
    return abandoned_result(ctx, attempt, request, held.container_id,
                            string_member(detail, "abandoned_from_state").value_or(""), artifacts);
  }
  ZANDREL_ASSIGN(json authorizations, store::issued_for_reservation(ctx.db, universe, request.checkpoint_operation_id));
  bool elsewhere = false;
  // Podman is asked whether the reserved ID exists under another name only when the reserved name
  // shows no container; the answer goes to the blockers.
  if (!document(inspection)) {
    ZANDREL_ASSIGN(elsewhere, universe::under_another_name(ctx.podman, held.container_id));
  }
  // abandon_blockers receives the number of authorizations rather than the list.
  const universe::Blockers blockers = universe::abandon_blockers(held, inspection, authorizations.size(), elsewhere);
  if (!blockers.empty())
    return not_met("Abandonment preconditions not met; the reservation is unchanged and nothing was removed", blockers,
                   held, inspection, authorizations);
  ZANDREL_ASSIGN(json artifacts, universe::artifacts_of(ctx.layout, held));
  ZANDREL_TRY(store::merge_state(ctx.db, universe, "abandoned",
                                 json{{"abandoned_by_operation", attempt.operation_id},
                                      {"abandoned_at", now()},
                                      {"abandoned_from_state", held.state},
                                      {"abandoned_container_id", held.container_id}}));
  // Unlike release, the answer is built from held without re-reading the reservation, with
  // held.state as the state it was abandoned from.
  return abandoned_result(ctx, attempt, request, held.container_id, held.state, artifacts);
}

}  // namespace zandrel::recovery
