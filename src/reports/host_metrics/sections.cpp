// Parsing of the kernel's and df's texts into report sections.

#include "common/text.h"
#include "reports/host_metrics/host_metrics.h"

#include <cmath>

namespace zandrel::host_metrics {
namespace {
// 2^54 × 1024 is 2^64, so any value below the limit can be multiplied by 1024 without overflowing
// uint64. The largest accepted value is 2^54 − 1.
constexpr std::uint64_t kMemoryValueLimit = std::uint64_t{1} << 54;  // so that × 1024 fits
}  // namespace

json unknown(std::string_view source) {
  return json{{"known", false}, {"source", source}, {"reason", "Observation unavailable"}};
}

namespace parse_memory {
// The key must match case-sensitively at the very start of a line. The first matching line decides
// the result, even when it is malformed, and later duplicates are never consulted.
Result<std::uint64_t> kib(std::string_view text, std::string_view key) {
  for (std::string_view line : split_lines(text)) {
    if (!starts_with(line, key)) continue;
    // Splitting starts right after the key, so "MemTotal:5 kB" still yields the tokens "5" and
    // "kB", giving 5120.
    auto tokens = split_whitespace(line.substr(key.size()));
    if (tokens.empty()) return error("Memory value is absent");
    // The number is parsed before the shape is checked, so "-16 kB" fails with the number parser's
    // message, not the shape message.
    ZANDREL_ASSIGN(std::uint64_t value, parse_u64(tokens[0]));
    if (tokens.size() != 2 || tokens[1] != "kB") return error("Unexpected memory unit or shape");
    if (value >= kMemoryValueLimit) return error("Memory value overflow");
    return value * 1024;
  }
  return error(std::string(key) + " is absent");
}
}  // namespace parse_memory

Result<json> memory_section(std::string_view meminfo) {
  ZANDREL_ASSIGN(std::uint64_t total, parse_memory::kib(meminfo, "MemTotal:"));
  ZANDREL_ASSIGN(std::uint64_t available, parse_memory::kib(meminfo, "MemAvailable:"));
  // Both figures must parse before they are compared. Available above total is refused rather than
  // clamped.
  if (available > total) return error("Available memory exceeds total memory");
  return json{{"known", true}, {"source", kMemorySource}, {"total_bytes", total}, {"available_bytes", available}};
}

Result<json> load_section(std::string_view loadavg) {
  auto tokens = split_whitespace(loadavg);
  // Fields after the third, such as the running/total task count and the last pid, are dropped
  // before parsing.
  if (tokens.size() > 3) tokens.resize(3);
  double loads[3] = {0, 0, 0};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Every kept token is parsed before the count is checked, so an unparsable token is reported
    // by the parser even in a short line.
    ZANDREL_ASSIGN(loads[i], parse_f64(tokens[i]));
  }
  if (tokens.size() != 3) return error("Invalid load average observation");
  for (double& load : loads) {
    if (!std::isfinite(load) || load < 0) return error("Invalid load average observation");
    // Adding +0.0 turns −0.0 into +0.0 and leaves every other value unchanged.
    load += 0.0;  // a negative zero is reported as zero
  }
  return json{
      {"known", true}, {"source", kLoadSource}, {"load_1m", loads[0]}, {"load_5m", loads[1]}, {"load_15m", loads[2]}};
}

Result<json> storage_section(std::string_view df_output) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split_lines(df_output))
    if (!trim(line).empty()) lines.push_back(trim(line));
  if (lines.empty()) return error("Filesystem observation has no header");
  if (lines.size() < 2) return error("Filesystem observation has no value");
  if (lines.size() > 2) return error("Filesystem observation returned multiple values");
  auto tokens = split_whitespace(lines[1]);
  if (tokens.empty()) return error("Filesystem total is absent");
  if (tokens.size() < 2) return error("Filesystem availability is absent");
  ZANDREL_ASSIGN(std::uint64_t total, parse_u64(tokens[0]));
  ZANDREL_ASSIGN(std::uint64_t available, parse_u64(tokens[1]));
  // A third field and available above total both produce the same refusal.
  if (tokens.size() > 2 || available > total) return error("Invalid filesystem capacity observation");
  return json{{"known", true},
              {"source", kStorageSource},
              {"name", "Podman graph-root filesystem"},
              {"total_bytes", total},
              {"available_bytes", available}};
}

}  // namespace zandrel::host_metrics
