#pragma once
// migration_preflight: the read-only compatibility report of a universe for
// migration, bound to the request's universe, container, image and hosts. It
// reserves, suspends, signals and writes nothing; an incompatible universe
// is a successful report with `compatible` false.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/migration/requests.h"
#include "universe/perform.h"

namespace zandrel::migration {

Result<json> preflight(const journal::Context& ctx, const journal::Attempt& attempt, const SourceFacts& request,
                       const universe::Lookup& inspection);

}  // namespace zandrel::migration
