#pragma once
// The request path both collector operations share: their fields, their
// journal rows (the collector journals its own runs), the immutable run
// record of a completed run, and the replay of a terminal one.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/collector/effects.h"

namespace zandrel::collector {

Result<json> execute(const journal::Context& ctx, const json& request, const RestoreAbort& restore_abort);

}  // namespace zandrel::collector
