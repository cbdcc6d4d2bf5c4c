/*
 * Turns the container's configured stop signal into the signal name a stop sends, falling back to
 * SIGTERM.
 */
#include "host/stop_signal.h"

#include <string.h>

#include <cstdint>
#include <optional>

namespace zandrel::host {
namespace {

constexpr const char* kDefaultStopSignal = "SIGTERM";
constexpr std::int64_t kHighestSignal = 64;

std::optional<std::int64_t> signal_number(const json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Unsigned values above kHighestSignal are refused before narrowing, so a huge number cannot
    // wrap into range.
    if (n > static_cast<std::uint64_t>(kHighestSignal)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  // Signed numbers, negative ones included, pass through and are range-checked by the caller; 15.0
  // is neither kind and gives nullopt.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::string stop_signal(const json& doc) {
  const json* config = member(doc, "Config");
  const json* configured = config ? member(*config, "StopSignal") : nullptr;
  if (!configured) return kDefaultStopSignal;
  if (configured->is_string()) return configured->get<std::string>();
  const auto number = signal_number(*configured);
  if (!number || *number < 1 || *number > kHighestSignal) return kDefaultStopSignal;
  // sigabbrev_np yields a name without the SIG prefix, or null for a number without one, such as
  // 40, which then goes out as "40".
  if (const char* abbrev = ::sigabbrev_np(static_cast<int>(*number))) return std::string("SIG") + abbrev;
  return std::to_string(*number);
}

}  // namespace zandrel::host
