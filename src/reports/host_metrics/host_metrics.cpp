/*
 * Builds the host metrics report. Each section is computed as a Result, and or_unknown replaces
 * any failure with the unknown marker for that section's source, so observe itself cannot fail.
 * Kernel files pass through read_bounded, which caps their size and demands valid UTF-8 before any
 * parser sees them. For storage, Podman is asked for its graph root, and that path's capacity text
 * is then parsed.
 */
#include "reports/host_metrics/host_metrics.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "host/commands.h"
#include "host/df.h"
#include "host/paths.h"
#include "reports/host_metrics/cpu_count.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zandrel::host_metrics {
namespace {
// The error detail is dropped here. Only the source name reaches the report.
json or_unknown(const Result<json>& section, std::string_view source) {
  return section.ok() ? section.value() : unknown(source);
}

Result<json> cpu_count_section() {
  ZANDREL_ASSIGN(std::uint64_t count, available_parallelism());
  return json{{"known", true}, {"source", kCpuCountSource}, {"logical_count", count}};
}

Result<json> graph_root_storage(const host::Podman& podman) {
  ZANDREL_ASSIGN(std::string root, podman.graph_root(host::kGraphRootReportBound));
  // An empty or relative root is refused before any capacity query runs on it.
  if (root.empty() || root.front() != '/') return error("Podman did not report an absolute graph root");
  ZANDREL_ASSIGN(std::string text, host::capacity_text(root));
  return storage_section(text);
}
}  // namespace

Result<std::string> read_bounded(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The failure carries the path and errno.
  if (!fd.valid()) return os_error("open", path, errno);
  // One byte past the bound tells an oversized file from one of exactly the bound.
  ReadBytes read = read_at_most(fd.get(), kKernelFileBound + 1);
  if (read.error != 0) return os_error("read", path, read.error);
  const std::string& data = read.bytes;
  // With the 1048576 bound, a file of exactly 1048576 bytes passes and one of 1048577 bytes is
  // refused.
  if (data.size() > kKernelFileBound) return error("Kernel observation exceeded its size bound");
  return strict_utf8(data);
}

json observe(const host::Podman& podman) {
  json report = json::object();
  report["observed_at"] = now();
  auto meminfo = read_bounded(host::kMeminfo);
  // A read failure is rewrapped as a Result<json> error, so read failures and parse failures both
  // end in the same unknown marker.
  report["memory"] = or_unknown(meminfo ? memory_section(*meminfo) : Result<json>(meminfo.error()), kMemorySource);
  auto loadavg = read_bounded(host::kLoadavg);
  const json load = or_unknown(loadavg ? load_section(*loadavg) : Result<json>(loadavg.error()), kLoadSource);
  const json count = or_unknown(cpu_count_section(), kCpuCountSource);
  report["cpu"] = json{{"count", count}, {"load", load}};
  report["storage"] = or_unknown(graph_root_storage(podman), kStorageSource);
  report["note"] = "Host-level observations. Unknown values are never represented as zero.";
  return report;
}

}  // namespace zandrel::host_metrics
