#pragma once
// The answer to a retry of a verified operation: the stored result, marked
// historical, beside a fresh observation of the universe.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

#include <optional>
#include <string>

namespace zandrel::lifecycle {

inline constexpr const char* kReplayNotice =
    "original_result is the persisted result from when this operation was verified, not current state; current is "
    "a fresh Podman observation";

Result<json> replay(const db::Connection& db, const std::string& operation_id, const std::string& universe_uuid,
                    const std::string& operation, const std::optional<std::string>& stored_result);

// null when the stored result names no container; false when the fresh
// observation has none; otherwise whether the two container IDs are equal.
json current_matches_recorded_container(const json& stored_result, const json& current);

}  // namespace zandrel::lifecycle
