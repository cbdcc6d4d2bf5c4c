// Time texts in the forms Podman prints them.
#pragma once

#include <cstdint>
#include <string>

namespace zandrel::testhost::sim {

// Nanoseconds since the Unix epoch, from CLOCK_REALTIME.
int64_t now_ns();

// Go's RFC 3339 with nanoseconds in UTC: "2024-02-29T12:34:56.123456789Z", trailing
// zeros of the fraction dropped (and the fraction with them when it is zero).
std::string rfc3339_nano(int64_t ns);
// Whole seconds, "2024-02-29T12:34:56Z".
std::string rfc3339_seconds(int64_t ns);

// Podman's zero time, printed for never-set timestamps.
inline constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";
inline constexpr int64_t kZeroTimeUnix = -62135596800;

// Go's units.HumanDuration as used by `podman ps` ("Less than a second", "5 seconds").
std::string human_duration(int64_t ns);

}  // namespace zandrel::testhost::sim
