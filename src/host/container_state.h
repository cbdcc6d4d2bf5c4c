#pragma once
// Reading Podman's inspect document: status, liveness, timestamps and the
// compact state view that results and failure details embed.

#include "common/json.h"
#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel::host {

// State.Status, or "unknown".
std::string status(const json& doc);
// Success for "exited", "created" and "stopped".
Status stopped(const json& doc);
// Running, or stopping with a recorded application process (Pid > 0).
bool process_active(const json& doc);
// Seconds since 1970 of a Podman UTC timestamp ("YYYY-MM-DDTHH:MM:SS[.frac]Z"),
// nullopt when the text does not have that shape.
std::optional<std::int64_t> epoch(std::string_view text);
// The compact view of a container's state embedded in results and details.
json state_view(const json& doc);

// Whether a container listing holds an entry with this immutable ID.
bool listed(const json& listing, const std::string& container_id);

// A copy of State.<key> (null when absent).
json state_copy(const json& doc, const char* key);
// A copy of State.Status (null when absent).
json observed_state(const json& doc);
// State.StartedAt when it is a string, else the empty text: it identifies
// one run of the container.
std::string started_at_text(const json& doc);

}  // namespace zandrel::host
