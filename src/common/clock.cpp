/*
 * Reads the system wall clock and truncates its time since the epoch to whole seconds.
 */
#include "common/clock.h"

#include <chrono>

namespace zandrel {

std::uint64_t now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace zandrel
