#pragma once
// Facts of one run of a container that start and stop observe and compare.

#include "common/json.h"

#include <chrono>
#include <string>

namespace zandrel::lifecycle {

// Pause between two observations of a container whose state is changing.
inline constexpr std::chrono::milliseconds kObservationInterval{200};

// State.StartedAt when it is a string, else the empty text: it identifies
// one run of the container.
std::string started_at_text(const json& doc);
// A copy of State.Status (null when absent).
json observed_state(const json& doc);
// A copy of State.<key> (null when absent).
json state_copy(const json& doc, const char* key);

}  // namespace zandrel::lifecycle
