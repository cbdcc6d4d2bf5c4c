/*
 * Runs the destination assessment without an operation id and reports its blockers and facts as a
 * read-only answer. The host counts as compatible only when there are no blockers.
 */
#include "ops/restore/preflight.h"

#include "ops/restore/destination_assessment.h"

namespace zandrel::restore {

Result<json> destination_preflight(const journal::Context& ctx, const journal::Attempt& attempt,
                                   const HandoffRequest& request, const universe::Lookup& inspection) {
  // Passes no operation id, whereas the restore passes its own attempt's operation_id to the same
  // assessment.
  ZANDREL_ASSIGN(Assessment a, assess(ctx, attempt.universe_uuid, request.authorization_id, inspection, std::nullopt));
  const bool compatible = a.blockers.empty();
  // The status is "verified" even when the host is incompatible: the check itself succeeded, and
  // the verdict is carried in "compatible".
  return json{{"status", "verified"},
              {"operation", "migration_destination_preflight"},
              {"universe_uuid", attempt.universe_uuid},
              {"authorization_id", request.authorization_id},
              {"compatible", compatible},
              {"blockers", std::move(a.blockers)},
              {"facts", std::move(a.report)},
              {"effects", "none: preflight does not claim, copy, create or restore anything"},
              {"scope", kRestoreScope}};
}

}  // namespace zandrel::restore
