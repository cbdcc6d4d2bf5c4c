#pragma once
// Start of an owned universe container, safe to retry: a retry never starts
// a run that began after the operation was first attempted, and a start is
// verified by a new StartedAt, then watched for the observation window.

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
Result<json> start(const db::Connection& db, std::int64_t attempt_id, const std::string& operation_id,
                   const std::string& universe_uuid, const request::Start& request, const std::optional<json>& lookup);

// The start result: the state view with the start members added.
json start_result(const json& doc, const std::string& universe_uuid, std::string_view action,
                  std::uint64_t observation_seconds, std::string_view note);

}  // namespace zandrel::lifecycle
