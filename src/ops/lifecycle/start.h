#pragma once
// Start of an owned universe container, safe to retry: a retry never starts
// a run that began after the operation was first attempted, and a start is
// verified by a new StartedAt, then watched for the observation window.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/lifecycle/requests.h"
#include "universe/perform.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel::lifecycle {

Result<json> start(const journal::Context& ctx, const journal::Attempt& attempt, const StartRequest& request,
                   const universe::Lookup& inspection);

// The start result: the state view with the start members added.
json start_result(const json& doc, const std::string& universe_uuid, std::string_view action,
                  std::uint64_t observation_seconds, std::string_view note);

}  // namespace zandrel::lifecycle
