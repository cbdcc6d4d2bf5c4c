#pragma once
// Clone: a new universe from the stopped root filesystem of an owned source,
// through a snapshot image committed under the clone's own reference and
// provenance labels. Every retry re-finds its own container or snapshot and
// verifies it; nothing made by another operation is adopted, and a snapshot
// is reused only while it is proven coherent with the source.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/lifecycle/requests.h"
#include "universe/perform.h"

namespace zandrel::lifecycle {

Result<json> clone(const journal::Context& ctx, const journal::Attempt& attempt, const CloneRequest& request,
                   const universe::Lookup& inspection);

}  // namespace zandrel::lifecycle
