#pragma once
// Free space of the filesystem that holds a path, as "/usr/bin/df" reports
// it to the daemon (bytes available to an unprivileged writer), and the
// capacity figures of the host report.

#include "common/json.h"
#include "common/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel::host {

Result<std::uint64_t> available_bytes(const std::string& path);

// A measurement as the reports record it: {"known": true, "available_bytes":
// n}, or {"known": false, "available_bytes": null, "error": <why>}.
json space_observation(const Result<std::uint64_t>& available);

// What every space check adds to the bytes an operation is known to need.
inline constexpr std::uint64_t kSpaceHeadroomBytes = 67108864;

// `bytes` plus that headroom, saturating at the largest value.
inline std::uint64_t plus_headroom(std::uint64_t bytes) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(bytes, kSpaceHeadroomBytes, &sum) ? UINT64_MAX : sum;
}

// Reads df's "--output=avail" answer: one header line and exactly one
// measurement. `path` only names the subject in error texts.
Result<std::uint64_t> parse_available_bytes(std::string_view df_output, std::string_view path);

// df's "--output=size,avail" answer for `path`, bounded in time; an error
// when df cannot be run, fails or does not answer in UTF-8.
Result<std::string> capacity_text(const std::string& path);

}  // namespace zandrel::host
