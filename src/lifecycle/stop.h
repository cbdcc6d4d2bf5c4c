#pragma once
// Stop of an owned universe container, safe to retry: a retry never stops a
// run that began after the operation was first attempted, and a stop is
// verified on the same run it was sent to. Either Podman's stop (escalating
// to SIGKILL after the grace period) or the stop signal alone, leaving an
// application that ignores it running.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"
#include "lifecycle/request.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel::lifecycle {

// `lookup` is perform's lookup of the universe's container.
Result<json> stop(const db::Connection& db, std::int64_t attempt_id, const std::string& operation_id,
                  const std::string& universe_uuid, const request::Stop& request, const std::optional<json>& lookup);

// The stop result: the state view with the stop members added. A null
// `signal` means none was sent.
json stop_result(const json& doc, const std::string& universe_uuid, std::string_view action,
                 std::uint64_t timeout_seconds, request::OnTimeout on_timeout, const json& signal, bool forced,
                 std::int64_t elapsed_ms);

// The request's on_timeout text.
std::string_view on_timeout_text(request::OnTimeout on_timeout);

}  // namespace zandrel::lifecycle
