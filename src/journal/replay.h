#pragma once
// The answer to a retry of a verified operation: the stored result, marked
// historical, beside a fresh observation of the universe and whatever the
// operation's own fresh check re-examines.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"

#include <optional>
#include <string>

namespace zandrel::journal {

inline constexpr const char* kReplayNotice =
    "original_result is the persisted result from when this operation was verified, not current state; current is "
    "a fresh Podman observation";

// `attempt` names the operation and its universe (no attempt runs).
Result<json> replay(const Context& ctx, const Definition& op, const Attempt& attempt,
                    const std::optional<std::string>& stored_result);

// null when the stored result names no container; false when the fresh
// observation has none; otherwise whether the two container IDs are equal.
json current_matches_recorded_container(const json& stored_result, const json& current);

}  // namespace zandrel::journal
