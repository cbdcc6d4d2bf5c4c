#pragma once
// The operation journal. Every state-changing request is validated, recorded
// under its client-chosen operation ID, and performed once per attempt; the
// outcome is stored. The same request under the same ID replays a verified
// result with a fresh observation, or runs again when the earlier run is
// pending or failed.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"

#include <functional>
#include <string_view>

namespace zandrel::journal {

// What a retry under the same operation ID does, in the daemon's own words.
inline constexpr Contract kRetryContract{
    "retry", false,
    "a verified operation ID returns its historical result with a fresh observation; pending or failed operations are "
    "re-evaluated; no cancellation operation"};

// The journaled operations by name: nullptr for a name that is not one.
using Catalog = std::function<const Definition*(std::string_view name)>;

// Validation refusals are plain errors and write nothing. An operation's
// Failure is journaled with its details and returned unchanged.
Result<json> execute(const Context& ctx, const json& request, const Catalog& catalog);

// The journal with another performer in place of each definition's: the
// seam that lets the journal's own bookkeeping be tested apart from the
// operations.
using Performer = std::function<Result<json>(const Context& ctx, const Attempt& attempt, const Fields& fields)>;
Result<json> execute_with(const Context& ctx, const json& request, const Catalog& catalog, const Performer& performer);

// The record stored for a failed attempt: {"details": <details or null>,
// "error": <message>}.
json failure_record(const Error& failed);

}  // namespace zandrel::journal
