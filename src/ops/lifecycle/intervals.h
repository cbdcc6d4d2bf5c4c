#pragma once

#include <chrono>

namespace zandrel::lifecycle {

// Pause between two observations of a container whose state is changing
// (the start window, the wait after a stop signal).
inline constexpr std::chrono::milliseconds kObservationInterval{200};

}  // namespace zandrel::lifecycle
