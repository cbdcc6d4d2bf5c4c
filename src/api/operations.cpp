/*
 * Maps each operation name to whether it is allowed in observation-only mode and to the function
 * that performs it. find_operation searches a fixed constexpr table in a namespace-scope array and
 * returns a pointer into it, so the pointer stays valid for the life of the program. Every
 * performer shares one signature (database, request, name) so the table can hold plain function
 * pointers. The adapters below discard whatever their target does not take.
 */
#include "api/operations.h"

#include "api/capabilities.h"
#include "api/reports.h"
#include "explorer/explorer.h"
#include "host_metrics/host_metrics.h"
#include "inventory/inventory.h"
#include "lifecycle/journal.h"

#include <array>

namespace zandrel::api {
namespace {

// Because the error is built from the name argument, one function serves several table rows, and
// each row's error names its own operation.
Result<json> not_available(const db::Connection&, const json&, std::string_view name) {
  return error("Operation " + std::string(name) + " is not available in this build");
}

// The name is not passed on: lifecycle::execute sees only the database and the whole request.
Result<json> journaled(const db::Connection& db, const json& request, std::string_view) {
  return lifecycle::execute(db, request);
}

Result<json> capabilities_op(const db::Connection&, const json&, std::string_view) { return capabilities(); }
Result<json> identity_op(const db::Connection& db, const json&, std::string_view) { return identity(db); }
Result<json> observations_op(const db::Connection& db, const json&, std::string_view) { return observations(db); }
Result<json> inventory_op(const db::Connection&, const json&, std::string_view) { return inventory::report(); }
Result<json> host_metrics_op(const db::Connection&, const json&, std::string_view) { return host_metrics::observe(); }
Result<json> container_details_op(const db::Connection&, const json& request, std::string_view) {
  return explorer::inspect(request);
}

// The six reports are flagged true and every other entry false, including those that are not
// available. All 25 names are distinct, so the first match in find_operation is the only one, and
// order affects only how long the search takes.
constexpr std::array kOperations{
    OperationEntry{"capabilities", true, capabilities_op},
    OperationEntry{"identity", true, identity_op},
    OperationEntry{"inventory", true, inventory_op},
    OperationEntry{"observations", true, observations_op},
    OperationEntry{"container_details", true, container_details_op},
    OperationEntry{"host_resource_metrics", true, host_metrics_op},
    OperationEntry{"migration_status", false, not_available},
    OperationEntry{"garbage_collect_plan", false, not_available},
    OperationEntry{"garbage_collect_apply", false, not_available},
    OperationEntry{"create", false, journaled},
    OperationEntry{"delete", false, journaled},
    OperationEntry{"clone", false, journaled},
    OperationEntry{"start", false, journaled},
    OperationEntry{"stop", false, journaled},
    OperationEntry{"migration_preflight", false, journaled},
    OperationEntry{"migration_checkpoint", false, journaled},
    OperationEntry{"migration_authorize_transfer", false, journaled},
    OperationEntry{"migration_complete_transfer", false, journaled},
    OperationEntry{"migration_retire_source", false, journaled},
    OperationEntry{"migration_release", false, journaled},
    OperationEntry{"migration_abandon", false, journaled},
    OperationEntry{"migration_restore_local", false, journaled},
    OperationEntry{"migration_destination_preflight", false, journaled},
    OperationEntry{"migration_restore", false, journaled},
    OperationEntry{"migration_restore_abort", false, journaled},
};

}  // namespace

// The comparison is exact and case-sensitive. "Identity", " identity" and the empty string all
// return nullptr.
const OperationEntry* find_operation(std::string_view name) {
  for (const auto& op : kOperations)
    if (op.name == name) return &op;
  return nullptr;
}

}  // namespace zandrel::api
