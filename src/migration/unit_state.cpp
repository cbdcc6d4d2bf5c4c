/*
 * Decides whether a systemd unit may still run from systemctl's ActiveState value, after trimming
 * whitespace. Only "inactive" and "failed" count as idle. "active", "deactivating" or an empty
 * answer count as busy. A systemctl that cannot run, or that exits unsuccessfully, also counts as
 * busy.
 */
#include "migration/unit_state.h"

#include "common/host.h"
#include "common/process.h"
#include "common/text.h"

namespace zandrel::migration {

bool busy_state(std::string_view active_state) {
  std::string_view state = trim(active_state);
  return state != "inactive" && state != "failed";
}

bool unit_busy(const std::string& unit) {
  Command cmd(host::kSystemctl, {"show", "--property=ActiveState", "--value", unit});
  auto done = run(cmd);
  if (!done || !done->status.success()) return true;
  return busy_state(lossy_utf8(done->out));
}

}  // namespace zandrel::migration
