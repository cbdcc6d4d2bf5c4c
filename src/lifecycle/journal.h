#pragma once
// The operation journal. Every state-changing request is validated, recorded
// under its client-chosen operation ID, and performed once per attempt; the
// outcome is stored. The same request under the same ID replays a verified
// result with a fresh observation, or runs again when the earlier run is
// pending or failed.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"
#include "lifecycle/request.h"

#include <cstdint>
#include <functional>
#include <string>

namespace zandrel::lifecycle {

// Validation refusals are plain errors and write nothing. An operation's
// Failure is journaled with its details and returned unchanged.
Result<json> execute(const db::Connection& db, const json& request);

// The journal with another performer in place of `perform`: the seam that
// lets the journal's own bookkeeping be tested apart from the operations.
using Performer = std::function<Result<json>(const db::Connection& db, std::int64_t attempt_id,
                                             const std::string& operation_id, const std::string& universe_uuid,
                                             const Request& request)>;
Result<json> execute_with(const db::Connection& db, const json& request, const Performer& performer);

// The record stored for a failed attempt: {"details": <details or null>,
// "error": <message>}.
json failure_record(const Error& failed);

}  // namespace zandrel::lifecycle
