/*
 * Registers the three journaled transfer operations, each built once on first call as a
 * function-local static and returned by reference. Each definition pairs a request parser, a
 * perform function and a fresh-check function, wrapped by universe::journaled for its request
 * type. Authorization's fresh check re-hashes the files it published in the outbox. Completion and
 * retirement both report the universe's current reservation instead. The operation name, listing,
 * description text and field names are handed to journal::journaled_operation together with that
 * definition.
 */
#include "ops/transfer/operations.h"

#include "ops/transfer/authorize.h"
#include "ops/transfer/complete.h"
#include "ops/transfer/outbox_check.h"
#include "ops/transfer/requests.h"
#include "ops/transfer/retire.h"
#include "store/reservation.h"
#include "universe/perform.h"

namespace zandrel::transfer {
namespace {

using journal::Listing;

// Fresh check for authorization: rebuilds the outbox check from the stored result, so the reader
// sees whether the published archive, manifest and handoff still hash to what was recorded. An
// error from verify_outbox ends the check.
Result<journal::FreshCheck> current_artifacts(const journal::Context& ctx, const journal::Attempt&,
                                              const json& stored) {
  ZANDREL_ASSIGN(json outbox, verify_outbox(ctx.layout, stored));
  return journal::FreshCheck{"current_artifacts", std::move(outbox)};
}

// Fresh check for completion and retirement: ignores the stored result and reports the reservation
// held now for the attempt's universe, or JSON null when there is none.
Result<journal::FreshCheck> current_reservation(const journal::Context& ctx, const journal::Attempt& attempt,
                                                const json&) {
  ZANDREL_ASSIGN(auto held, store::reservation(ctx.db, attempt.universe_uuid));
  return journal::FreshCheck{"current_reservation", held ? held->view() : json(nullptr)};
}

}  // namespace

const journal::Operation& authorize_operation() {
  // Static locals make the definition and the operation single instances, so the returned
  // reference stays valid for the rest of the program.
  static const journal::Definition definition = universe::journaled<AuthorizeRequest>(
      {.parse = parse_authorize, .perform = authorize, .fresh_check = current_artifacts});
  static const journal::Operation op = journal::journaled_operation(
      "migration_authorize_transfer", Listing::experimental,
      "source: checkpointed -> transfer_authorized after re-hashing the artifacts and observing the checkpointed "
      "source; authorization recorded first, then archive, manifest and handoff in outbox/<authorization_id>/",
      "checkpoint_operation_id destination_host_uuid", definition);
  return op;
}

const journal::Operation& complete_operation() {
  // Completion and retirement share the parser that reads only authorization_id, and the same
  // reservation fresh check.
  static const journal::Definition definition = universe::journaled<AuthorizationRequest>(
      {.parse = parse_authorization, .perform = complete, .fresh_check = current_reservation});
  static const journal::Operation op = journal::journaled_operation(
      "migration_complete_transfer", Listing::experimental,
      "source: inbox/<authorization_id>/outcome.json bound to this handoff; restored -> transferred, not_restored -> "
      "checkpointed with the authorization ended; any mismatch refused without state change",
      "authorization_id", definition);
  return op;
}

const journal::Operation& retire_operation() {
  static const journal::Definition definition = universe::journaled<AuthorizationRequest>(
      {.parse = parse_authorization, .perform = retire, .fresh_check = current_reservation});
  static const journal::Operation op = journal::journaled_operation(
      "migration_retire_source", Listing::experimental,
      "source: from transferred, removes only the stopped, checkpointed reserved container; reservation and evidence "
      "kept",
      "authorization_id", definition);
  return op;
}

}  // namespace zandrel::transfer
