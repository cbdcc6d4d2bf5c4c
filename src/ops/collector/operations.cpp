/*
 * Registers the collector's plan and apply as journal operations, each with its name, listing,
 * description and argument summary, and sends both to execute with the restore abort they are
 * given. Each operation is a function-local static built on the first call, so the restore_abort
 * captured then is the one every later call uses; a different one passed afterwards is ignored.
 */
#include "ops/collector/operations.h"

#include "ops/collector/execute.h"

namespace zandrel::collector {

const journal::Operation& plan_operation(const RestoreAbort& restore_abort) {
  static const journal::Operation op = journal::answered_operation(
      "garbage_collect_plan", false, journal::Listing::experimental,
      "host-wide and read-only: enumerates a bounded set of reservations and unresolved restore claims, their class, "
      "every proof fact observed and every blocker, and proposes an effect for each. No Podman mutation, no signal, "
      "no deletion, no state change beyond its own immutable run record. Age never justifies collection: proof does",
      "operation_id authorization_ref [max_candidates] [max_effects] [max_runtime_reclaims] [universe_uuids]",
      [restore_abort](const journal::Context& ctx, const json& request) {
        // execute tells plan from apply by the request's operation field, not by which of these
        // two entries received it, so the two handlers are the same.
        return execute(ctx, request, restore_abort);
      });
  return op;
}

const journal::Operation& apply_operation(const RestoreAbort& restore_abort) {
  static const journal::Operation op = journal::answered_operation(
      "garbage_collect_apply", false, journal::Listing::experimental,
      "separately authorized: names the plan it applies, the candidates it may act on, and its own bounds "
      "(max_effects, max_runtime_reclaims, reclaim_processes). It repeats every proof immediately before each effect, "
      "stops at the first mismatch, and verifies each result from outside. Terminal reservation classes 1 and 2 "
      "become a collected reservation with a tombstone; a failed restore claim is delegated to "
      "migration_restore_abort. There is no timer and no artifact collection in this version",
      "operation_id authorization_ref plan_operation_id candidates [max_candidates] [max_effects] "
      "[max_runtime_reclaims] [reclaim_processes]",
      [restore_abort](const journal::Context& ctx, const json& request) {
        return execute(ctx, request, restore_abort);
      });
  return op;
}

}  // namespace zandrel::collector
