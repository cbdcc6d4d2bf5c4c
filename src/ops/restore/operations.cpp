/*
 * Registers the three destination operations, the preflight, the restore and the abort, each as a
 * journaled operation keyed by authorization_id. Each one pairs a request parser, the
 * destination-side gates and a perform function. The restore and the abort also add a
 * before_lookup guard and share one fresh check. That check re-hashes the published outcome file
 * and republishes it from the claim when it is missing or altered. Each definition and operation
 * is a function-local static, built on the first call and returned by reference afterwards.
 */
#include "ops/restore/operations.h"

#include "ops/restore/abort.h"
#include "ops/restore/outcome.h"
#include "ops/restore/outcome_check.h"
#include "ops/restore/preflight.h"
#include "ops/restore/requests.h"
#include "ops/restore/restore.h"
#include "store/claim.h"
#include "universe/perform.h"

namespace zandrel::restore {
namespace {

using journal::Listing;

// The destination side creates its own container, so whatever holds the
// universe's name is that operation's to judge.
constexpr universe::Gates kDestinationSide{.managed_label = false};

// A verified restore or abort answers the source through its outcome file:
// one the outbox lost or altered since is published again from the claim,
// or the source would wait for it for ever.
Result<journal::FreshCheck> current_outcome(const journal::Context& ctx, const journal::Attempt&, const json& stored) {
  ZANDREL_ASSIGN(json outcome, verify_outcome(ctx.layout, stored));
  bool republished = false;
  // "matches" is false when the file is absent, when it hashes differently, or when the stored
  // result records no outcome sha256. Only then is the claim consulted.
  if (outcome["matches"] != true) {
    ZANDREL_ASSIGN(auto claim, store::claim(ctx.db, string_member(stored, "authorization_id").value_or("")));
    // With no claim, or a claim without a recorded outcome, the observation stands as read and
    // "republished" stays false.
    if (claim && claim->outcome) {
      auto published = publish_outcome(ctx.layout, *claim);
      if (!published) {
        // A failed republish is reported inside the check instead of failing it, so the
        // observation is still returned.
        outcome["republish_error"] = published.error().message;
      } else {
        republished = true;
        // Verifies again after the rewrite, so "matches" describes the file as it is now and not
        // the miss that triggered the republish.
        ZANDREL_ASSIGN(outcome, verify_outcome(ctx.layout, stored));
      }
    }
  }
  // Always set, so a reader can tell a file that was found intact from one that had to be
  // rewritten.
  outcome["republished"] = republished;
  return journal::FreshCheck{"current_outcome", std::move(outcome)};
}

}  // namespace

const journal::Operation& destination_preflight_operation() {
  // Unlike the restore and the abort, the preflight registers neither a before_lookup guard nor a
  // fresh check.
  static const journal::Definition definition = universe::journaled<HandoffRequest>(
      {.parse = parse_handoff, .gates = kDestinationSide, .perform = destination_preflight});
  static const journal::Operation op = journal::journaled_operation(
      "migration_destination_preflight", Listing::experimental,
      "destination, read-only: inbox handoff names this host; name, label, reservation and claims free; image, "
      "runtime, kernel, archive, manifest and space checked",
      "authorization_id", definition);
  return op;
}

const journal::Operation& restore_operation() {
  // restore_scope_finished runs before the universe lookup. A retry is therefore refused while an
  // earlier attempt's restore command may still be running in this operation's scope.
  static const journal::Definition definition =
      universe::journaled<HandoffRequest>({.parse = parse_handoff,
                                           .gates = kDestinationSide,
                                           .before_lookup = restore_scope_finished,
                                           .perform = restore,
                                           .fresh_check = current_outcome});
  static const journal::Operation op = journal::journaled_operation(
      "migration_restore", Listing::experimental,
      "destination: preflight, durable claim, restore of a private archive copy with the packaged runtime in its own "
      "scope; verified only when the universe runs restored and the CRIU restore log names the qualified runtime; "
      "records ownership and writes outbox/<authorization_id>/outcome.json",
      "authorization_id", definition);
  return op;
}

const journal::Operation& abort_operation() {
  // The abort shares current_outcome with the restore, because a closed claim's outcome is also
  // what the source waits for.
  static const journal::Definition definition =
      universe::journaled<AbortRequest>({.parse = parse_abort,
                                         .gates = kDestinationSide,
                                         .before_lookup = claim_scope_finished,
                                         .perform = abort,
                                         .fresh_check = current_outcome});
  static const journal::Operation op = journal::journaled_operation(
      "migration_restore_abort", Listing::experimental,
      "destination: never removes a running or verified universe; removes only a non-running container created by a "
      "held claim, or declines an unclaimed authorization, then records not_restored and writes the outcome. With the "
      "explicit reclaim_processes: true it first ends the processes it can prove belong to the failed attempt (a "
      "pidfd opened before membership/start-time revalidation is the only signal transport, so numeric PID reuse "
      "cannot redirect SIGKILL) and verifies that both cgroups disappeared; without it, surviving processes are "
      "reported and nothing is removed or signalled",
      "authorization_id [reclaim_processes]", definition);
  return op;
}

}  // namespace zandrel::restore
