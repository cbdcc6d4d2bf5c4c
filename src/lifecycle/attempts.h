#pragma once
// What the journal's attempt table tells an operation about its own history.

#include "common/result.h"
#include "common/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zandrel::lifecycle {

// The earliest start time (seconds) of an attempt of this operation before
// `attempt_id`, or nullopt when this is its first attempt. Start and stop use
// it to bound what a retry may do.
Result<std::optional<std::int64_t>> earlier_attempt(const db::Connection& db, const std::string& operation_id,
                                                    std::int64_t attempt_id);

}  // namespace zandrel::lifecycle
