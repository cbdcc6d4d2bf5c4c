// The host texts the daemon parses: /proc/meminfo, /proc/loadavg, the two df
// answers, and the control-group files behind the CPU quota. The input is
// cut at NUL bytes into up to three texts so one input can steer all of them.
#include "host/df.h"
#include "reports/host_metrics/cpu_count.h"
#include "reports/host_metrics/host_metrics.h"

#include "parts.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zandrel::host_metrics;
  const std::vector<std::string_view> parts = nul_parts(data, size, 3);

  for (std::string_view text : parts) {
    if (auto s = memory_section(text)) (void)zandrel::dump_compact(*s);
    if (auto s = load_section(text)) (void)zandrel::dump_compact(*s);
    if (auto s = storage_section(text)) (void)zandrel::dump_compact(*s);
    (void)zandrel::host::parse_available_bytes(text, text);
  }

  const std::string file(parts[2]);
  auto quota =
      cgroup_cpu_quota(parts[0], parts[1], [&](const std::string&) { return std::optional<std::string>(file); });
  if (quota && *quota == 0) __builtin_trap();  // a quota is at least one CPU
  return 0;
}
