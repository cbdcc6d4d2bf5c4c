#pragma once
// Keeps a copy of a log Podman wrote for a container (the checkpoint runtime's
// dump.log or restore.log) as evidence in the migration state.

#include "common/json.h"

#include <string>
#include <string_view>

namespace zandrel::store {

// Copies "<StaticDir>/<file_name>" to `target` (bounded read, private write)
// only when Podman's inspect document is self-consistent: State.<state_key>
// names exactly that file, inside the default rootful store, with no ".."
// component. Every failure gives false; the log is a fact, not a
// precondition.
bool copy_podman_log(const json& inspect, std::string_view state_key, std::string_view file_name,
                     const std::string& target);

}  // namespace zandrel::store
