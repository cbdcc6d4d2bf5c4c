#pragma once
// Host resource metrics: memory, CPU count, load average and the capacity of
// Podman's graph-root filesystem, each read fresh. A section that cannot be
// observed becomes an unknown marker naming its source; it is never reported
// as zero, and its failure never fails the report.

#include "common/json.h"
#include "common/result.h"
#include "host/podman.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel::host_metrics {

inline constexpr const char* kMemorySource = "procfs meminfo";
inline constexpr const char* kCpuCountSource = "process scheduler availability";
inline constexpr const char* kLoadSource = "procfs loadavg";
inline constexpr const char* kStorageSource = "Podman info and filesystem statistics";

// Largest kernel file read_bounded accepts.
inline constexpr std::uint64_t kKernelFileBound = 1048576;

// The report; it cannot fail.
json observe(const host::Podman& podman);

// {"known": false, "source": source, "reason": "Observation unavailable"}.
json unknown(std::string_view source);

// A kernel file's text: at most kKernelFileBound bytes, valid UTF-8.
Result<std::string> read_bounded(const std::string& path);

namespace parse_memory {
// Bytes of the first meminfo line beginning with `key` ("MemTotal:"): an
// unsigned count below 2^54 followed by exactly "kB".
Result<std::uint64_t> kib(std::string_view text, std::string_view key);
}  // namespace parse_memory

// The sections, from the texts the kernel and df gave.
Result<json> memory_section(std::string_view meminfo);
Result<json> load_section(std::string_view loadavg);
Result<json> storage_section(std::string_view df_output);

}  // namespace zandrel::host_metrics
