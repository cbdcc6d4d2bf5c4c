#pragma once
// garbage_collect_apply: for each named target in order, the plan's
// verdict, the proofs repeated immediately before the effect, the effect
// and its verification from outside; it stops at the first mismatch or
// bound. A re-run under the same operation ID recovers the effects this
// operation already entered instead of repeating them. And the replay of a
// terminal collector operation, plan or apply, which repeats observations
// only.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/collector/effects.h"
#include "ops/collector/request.h"

#include <optional>
#include <string>
#include <vector>

namespace zandrel::collector {

Result<json> apply(const journal::Context& ctx, const RestoreAbort& restore_abort, const std::string& operation_id,
                   const std::string& authorization_ref, const Limits& limits, const json& request,
                   const std::vector<Target>& targets);

Result<json> replay(const journal::Context& ctx, const std::string& operation_id,
                    const std::optional<std::string>& stored_result);

}  // namespace zandrel::collector
