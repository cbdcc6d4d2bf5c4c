#pragma once
// migration_restore: an inbox handoff made a running universe on this host.
// Preflight again, a durable claim, private copies of the archive, manifest
// and handoff, the restore in the operation's own transient scope under the
// restore space watch, and verification from outside before ownership is
// recorded and the outcome published. Every step can be re-entered by a
// retry of the same operation: the claim says how far the last run got.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/restore/requests.h"
#include "universe/perform.h"

#include <string>

namespace zandrel::restore {

// "zandrel-restore-<operation_id>.scope"
std::string restore_unit(const std::string& operation_id);

// Refuses while the restore scope of this operation still runs: an earlier
// attempt's command may be restoring (and holding the container's lock).
Status restore_scope_finished(const journal::Context& ctx, const journal::Attempt& attempt,
                              const HandoffRequest& request);

Result<json> restore(const journal::Context& ctx, const journal::Attempt& attempt, const HandoffRequest& request,
                     const universe::Lookup& inspection);

}  // namespace zandrel::restore
