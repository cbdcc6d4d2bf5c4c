#pragma once
// systemd as the daemon asks it: whether a unit (a transient scope of an
// earlier attempt) may still be running. Anything but a clear "inactive" or
// "failed" counts as busy: callers refuse to act rather than race an attempt
// that may still run.

#include <string>
#include <string_view>

namespace zandrel::host {

bool unit_busy(const std::string& unit);

// The verdict for systemctl's ActiveState answer.
bool busy_state(std::string_view active_state);

}  // namespace zandrel::host
