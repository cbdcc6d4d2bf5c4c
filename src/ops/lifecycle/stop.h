#pragma once
// Stop of an owned universe container, safe to retry: a retry never stops a
// run that began after the operation was first attempted, and a stop is
// verified on the same run it was sent to. Either Podman's stop (escalating
// to SIGKILL after the grace period) or the stop signal alone, leaving an
// application that ignores it running.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/lifecycle/requests.h"
#include "universe/perform.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel::lifecycle {

Result<json> stop(const journal::Context& ctx, const journal::Attempt& attempt, const StopRequest& request,
                  const universe::Lookup& inspection);

// The stop result: the state view with the stop members added. A null
// `signal` means none was sent.
json stop_result(const json& doc, const std::string& universe_uuid, std::string_view action,
                 std::uint64_t timeout_seconds, OnTimeout on_timeout, const json& signal, bool forced,
                 std::int64_t elapsed_ms);

// The request's on_timeout text.
std::string_view on_timeout_text(OnTimeout on_timeout);

}  // namespace zandrel::lifecycle
