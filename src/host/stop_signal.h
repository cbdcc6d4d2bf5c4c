#pragma once
// The signal a stop sends first: the container's configured stop signal.

#include "common/json.h"

#include <string>

namespace zandrel::host {

// Config.StopSignal as Podman reports it: a name ("SIGINT") is used as it
// stands; a signal number, as Podman 4 reports it, by its name ("SIGTERM"
// for 15), or as decimal text when the number has no name. Anything else,
// or no member, gives "SIGTERM".
std::string stop_signal(const json& doc);

}  // namespace zandrel::host
