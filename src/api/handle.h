#pragma once
// The single entry of the API: routes one request, wraps the outcome in the
// response envelope and records the envelope in the observation log.

#include "common/json.h"
#include "journal/operation.h"

namespace zandrel::api {

inline constexpr const char* kReadOnlyRefusal = "Observation-only API: mutations disabled";
inline constexpr const char* kUnsupported = "Unsupported operation";

// Never fails: every outcome becomes an envelope, returned as the compact
// text that is also the row logged.
std::string answer(const journal::Context& ctx, const json& request);
// The same, as a value (for callers that look inside the envelope).
json handle(const journal::Context& ctx, const json& request);

// Whether observation-only mode is on now (ZANDREL_READ_ONLY is exactly "1").
bool read_only_mode();

}  // namespace zandrel::api
