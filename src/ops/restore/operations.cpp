#include "ops/restore/operations.h"

#include "ops/restore/outcome_check.h"
#include "ops/restore/preflight.h"
#include "ops/restore/requests.h"
#include "universe/perform.h"

namespace zandrel::restore {
namespace {

using journal::Listing;

// The destination side creates its own container, so whatever holds the
// universe's name is that operation's to judge.
constexpr universe::Gates kDestinationSide{false, "", ""};

Result<journal::FreshCheck> current_outcome(const journal::Context& ctx, const journal::Attempt&, const json& stored) {
  ZANDREL_ASSIGN(json outcome, verify_outcome(ctx.layout, stored));
  return journal::FreshCheck{"current_outcome", std::move(outcome)};
}

}  // namespace

const journal::Operation& destination_preflight_operation() {
  static const journal::Definition definition = universe::journaled<HandoffRequest>(
      {parse_handoff, kDestinationSide, nullptr, destination_preflight, nullptr});
  static const journal::Operation op = journal::journaled_operation(
      "migration_destination_preflight", Listing::experimental,
      "destination, read-only: inbox handoff names this host; name, label, reservation and claims free; image, "
      "runtime, kernel, archive, manifest and space checked",
      "authorization_id",
      definition);
  return op;
}

const journal::Operation& restore_operation() {
  static const journal::Definition definition = universe::journaled<HandoffRequest>(
      {parse_handoff, kDestinationSide, nullptr,
       [](const journal::Context&, const journal::Attempt&, const HandoffRequest&, const universe::Lookup&) {
         return universe::not_available("migration_restore");
       },
       current_outcome});
  static const journal::Operation op = journal::journaled_operation(
      "migration_restore", Listing::experimental,
      "destination: preflight, durable claim, restore of a private archive copy with the packaged runtime in its own "
      "scope; verified only when the universe runs restored and the CRIU restore log names the qualified runtime; "
      "records ownership and writes outbox/<authorization_id>/outcome.json",
      "authorization_id",
      definition);
  return op;
}

const journal::Operation& abort_operation() {
  static const journal::Definition definition = universe::journaled<AbortRequest>(
      {parse_abort, kDestinationSide, nullptr,
       [](const journal::Context&, const journal::Attempt&, const AbortRequest&, const universe::Lookup&) {
         return universe::not_available("migration_restore_abort");
       },
       current_outcome});
  static const journal::Operation op = journal::journaled_operation(
      "migration_restore_abort", Listing::experimental,
      "destination: never removes a running or verified universe; removes only a non-running container created by a "
      "held claim, or declines an unclaimed authorization, then records not_restored and writes the outcome. With the "
      "explicit reclaim_processes: true it first ends the processes it can prove belong to the failed attempt (a "
      "pidfd opened before membership/start-time revalidation is the only signal transport, so numeric PID reuse "
      "cannot redirect SIGKILL) and verifies that both cgroups disappeared; without it, surviving processes are "
      "reported and nothing is removed or signalled",
      "authorization_id [reclaim_processes]",
      definition);
  return op;
}

}  // namespace zandrel::restore
