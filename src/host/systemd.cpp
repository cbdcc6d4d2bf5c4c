/*
 * Asks systemctl for a unit's ActiveState and treats anything but inactive or failed as busy.
 */
#include "host/systemd.h"

#include "common/process.h"
#include "common/text.h"
#include "host/commands.h"
#include "host/paths.h"

namespace zandrel::host {

bool busy_state(std::string_view active_state) {
  std::string_view state = trim(active_state);
  return state != kUnitInactive && state != kUnitFailed;
}

bool unit_busy(const std::string& unit) {
  auto done = run(Command(kSystemctl, unit_active_state(unit)));
  // A systemctl that fails to run or exits nonzero also counts as busy.
  if (!done || !done->status.success()) return true;
  return busy_state(lossy_utf8(done->out));
}

}  // namespace zandrel::host
