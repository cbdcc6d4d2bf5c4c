#pragma once
// Delete of a universe: its owned, stopped container, and the snapshot
// images this host's journal proves were made for it. Volumes are never
// touched; images that cannot be proven are kept and reported with the
// reason.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/lifecycle/requests.h"
#include "universe/perform.h"

namespace zandrel::lifecycle {

// An absent container still has its snapshot images cleaned.
Result<json> delete_universe(const journal::Context& ctx, const journal::Attempt& attempt, const DeleteRequest& request,
                             const universe::Lookup& inspection);

}  // namespace zandrel::lifecycle
