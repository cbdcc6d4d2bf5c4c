#pragma once
// How many logical CPUs this process may use: the CPUs of its scheduling
// affinity, lowered to the CPU quota of its control group when one is set.

#include "common/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel::host_metrics {

Result<std::uint64_t> available_parallelism();

// The whole-CPU quota of the control group described by the texts of
// /proc/self/cgroup and /proc/self/mountinfo: the smallest quota ÷ period met
// from the process's group up to its hierarchy's mount (at least 1), or
// nullopt when no level sets one. `read` returns a file's text, or nullopt.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;
std::optional<std::uint64_t> cgroup_cpu_quota(std::string_view proc_cgroup, std::string_view mountinfo,
                                              const FileReader& read);

}  // namespace zandrel::host_metrics
