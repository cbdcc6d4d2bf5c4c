#pragma once
// migration_destination_preflight: whether this host can restore the
// universe an inbox handoff names, read-only. It claims, copies, creates
// and restores nothing.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/restore/requests.h"
#include "universe/perform.h"

namespace zandrel::restore {

Result<json> destination_preflight(const journal::Context& ctx, const journal::Attempt& attempt,
                                   const HandoffRequest& request, const universe::Lookup& inspection);

}  // namespace zandrel::restore
