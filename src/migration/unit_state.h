#pragma once
// Whether a systemd unit (a transient scope of an earlier attempt) may still
// be running. Anything but a clear "inactive" or "failed" counts as busy:
// callers refuse to act rather than race an attempt that may still run.

#include <string>
#include <string_view>

namespace zandrel::migration {

bool unit_busy(const std::string& unit);

// The verdict for systemctl's ActiveState answer.
bool busy_state(std::string_view active_state);

}  // namespace zandrel::migration
