/*
 * Builds the single list of operations that the API routes by. It also derives from that list the
 * journal's catalog and the contracts that belong to no single operation. Reports are made on the
 * spot as answered operations, while every other row is an operation object returned by its own
 * module. The list is built once, on the first call to operations(). find_operation,
 * journaled_definition and catalog all look names up through it.
 */
#include "ops/registry.h"

#include "containment/watch.h"
#include "ops/capabilities.h"
#include "ops/collector/operations.h"
#include "ops/lifecycle/operations.h"
#include "ops/migration/operations.h"
#include "ops/recovery/operations.h"
#include "ops/restore/abort.h"
#include "ops/restore/operations.h"
#include "ops/transfer/operations.h"
#include "reports/explorer/explorer.h"
#include "reports/host_metrics/host_metrics.h"
#include "reports/identity.h"
#include "reports/inventory/inventory.h"
#include "universe/contracts.h"

#include <memory>

namespace zandrel::ops {
namespace {

using journal::answered_operation;
using journal::Context;
using journal::Listing;
using journal::Operation;

// The reports answer directly and change nothing.
Operation& report(std::string_view name, std::string_view fields, Result<json> (*answer)(const Context&, const json&)) {
  // Reports are kept behind unique_ptr, so each Operation stays at a fixed address when the vector
  // grows; the pointers in the list remain valid. all_operations runs once, so each report is
  // created once.
  static std::vector<std::unique_ptr<Operation>> reports;
  reports.push_back(std::make_unique<Operation>(answered_operation(name, true, Listing::stable, {}, fields, answer)));
  return *reports.back();
}

const Operation& fixed_report(std::string_view name, Result<json> (*answer)(const Context&, const json&),
                              const std::string& (*text)()) {
  // A fixed report has no request fields, and its text function is attached after it is
  // registered.
  Operation& op = report(name, "", answer);
  op.fixed_text = text;
  return op;
}

// The collector closes a failed restore claim through the restore abort
// itself, under the apply's operation ID, so that the claim records which
// collection closed it.
Result<json> abort_for_collector(const Context& ctx, const collector::AbortCall& call) {
  // The collector's call is turned into a restore abort request. The attempt has ID 0 and takes
  // the apply's operation ID and universe.
  const restore::AbortRequest request{call.authorization_id, call.reclaim_processes, call.authorization_ref};
  const journal::Attempt attempt{0, call.operation_id, call.universe_uuid};
  return restore::abort(ctx, attempt, request, call.occupant);
}

std::vector<const Operation*> all_operations() {
  // The rows are in the order the self-description lists them. The collector's plan and apply both
  // receive the same abort entry point.
  return {
      &fixed_report(
          "capabilities", [](const Context&, const json&) -> Result<json> { return capabilities(); },
          capabilities_text),
      &report("identity", "", [](const Context& ctx, const json&) { return reports::identity(ctx.db); }),
      &report("container_details", "container_path",
              [](const Context&, const json& request) { return explorer::inspect(request); }),
      &report("host_resource_metrics", "",
              [](const Context& ctx, const json&) -> Result<json> { return host_metrics::observe(ctx.podman); }),
      &report("inventory", "", [](const Context&, const json&) { return inventory::report(); }),
      &report("observations", "", [](const Context& ctx, const json&) { return reports::observations(ctx.db); }),
      &lifecycle::create_operation(),
      &lifecycle::delete_operation(),
      &lifecycle::clone_operation(),
      &lifecycle::start_operation(),
      &lifecycle::stop_operation(),
      &migration::preflight_operation(),
      &migration::checkpoint_operation(),
      &migration::status_operation(),
      &transfer::authorize_operation(),
      &transfer::complete_operation(),
      &transfer::retire_operation(),
      &recovery::release_operation(),
      &recovery::abandon_operation(),
      &recovery::restore_local_operation(),
      &restore::destination_preflight_operation(),
      &restore::restore_operation(),
      &restore::abort_operation(),
      &collector::plan_operation(abort_for_collector),
      &collector::apply_operation(abort_for_collector),
  };
}

}  // namespace

const std::vector<const Operation*>& operations() {
  // Built on the first call; initialising a function-local static is thread-safe in C++11.
  static const std::vector<const Operation*> all = all_operations();
  return all;
}

const Operation* find_operation(std::string_view name) {
  // A linear search with exact comparison; the first operation with that name wins.
  for (const Operation* op : operations())
    if (op->name == name) return op;
  return nullptr;
}

const journal::Definition* journaled_definition(std::string_view name) {
  const Operation* op = find_operation(name);
  // Null both for an unknown name and for an operation that is not journaled.
  return op ? op->journaled : nullptr;
}

const journal::Catalog& catalog() {
  // The catalog wraps the lookup function, so the journal resolves each name through the registry
  // list.
  static const journal::Catalog lookup = journaled_definition;
  return lookup;
}

const std::vector<journal::Contract>& contracts() {
  // The restore_bound contract is built in place around the containment text. The other contracts
  // are shared constants.
  static const std::vector<journal::Contract> all{
      universe::kOwnershipContract,
      journal::kRetryContract,
      {"restore_bound", true, containment::kRestoreBoundContract},
      universe::kTombstoneContract,
      universe::kReservationContract,
  };
  return all;
}

}  // namespace zandrel::ops
