/*
 * Defines the three journaled recovery operations. Each is a function-local static, built on first
 * call, that pairs the CheckpointRequest parser with its perform function and a shared fresh
 * check. All three are keyed by checkpoint_operation_id and listed as experimental. Only the local
 * restore sets a before_lookup step.
 */
#include "ops/recovery/operations.h"

#include "ops/recovery/release.h"
#include "ops/recovery/requests.h"
#include "ops/recovery/restore_local.h"
#include "store/reservation.h"
#include "universe/perform.h"

namespace zandrel::recovery {
namespace {

using journal::Listing;

// A replay shows the reservation as it stands now: a release may since have
// been followed by a local restore, an abandon by nothing at all.
Result<journal::FreshCheck> current_reservation(const journal::Context& ctx, const journal::Attempt& attempt,
                                                const json&) {
  // The reservation is read fresh rather than taken from the request, and it is reported as null
  // when none is found.
  ZANDREL_ASSIGN(auto held, store::reservation(ctx.db, attempt.universe_uuid));
  return journal::FreshCheck{"current_reservation", held ? held->view() : json(nullptr)};
}

}  // namespace

const journal::Operation& release_operation() {
  // The static locals are initialised once, on the first call, and C++ makes that initialisation
  // thread-safe. The returned reference then stays valid for the rest of the program.
  static const journal::Definition definition = universe::journaled<CheckpointRequest>(
      {.parse = parse_checkpoint_reference, .perform = release, .fresh_check = current_reservation});
  // The description is the text the API lists; the conditions it names are enforced by release and
  // its blockers, not by this definition.
  static const journal::Operation op = journal::journaled_operation(
      "migration_release", Listing::experimental,
      "source: checkpointed or checkpoint_failed -> released, only when no transfer authorization was ever issued and "
      "the same reserved container is observed stopped; lifts the generic-operation gate and starts nothing",
      "checkpoint_operation_id", definition);
  return op;
}

const journal::Operation& abandon_operation() {
  static const journal::Definition definition = universe::journaled<CheckpointRequest>(
      {.parse = parse_checkpoint_reference, .perform = abandon, .fresh_check = current_reservation});
  static const journal::Operation op = journal::journaled_operation(
      "migration_abandon", Listing::experimental,
      "source: reserved, checkpointing, checkpoint_failed or checkpointed with the reserved container absent -> "
      "abandoned, only when no authorization was ever issued; artifacts kept and the universe UUID stays refused",
      "checkpoint_operation_id", definition);
  return op;
}

const journal::Operation& restore_local_operation() {
  static const journal::Definition definition =
      universe::journaled<CheckpointRequest>({.parse = parse_checkpoint_reference,
                                              .before_lookup = local_scope_finished,
                                              .perform = restore_local,
                                              .fresh_check = current_reservation});
  static const journal::Operation op = journal::journaled_operation(
      "migration_restore_local", Listing::experimental,
      "source: from released, resumes the checkpointed memory here from the checkpoint files Podman kept (same "
      "container ID) or, when they are gone, from the preserved archive; verified like a destination restore, then "
      "the reservation is archived",
      "checkpoint_operation_id", definition);
  return op;
}

}  // namespace zandrel::recovery
