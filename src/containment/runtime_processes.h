#pragma once
// Which processes are still resident in the two cgroups of one container
// ID (the container's own and its monitor's), and whether that is known
// well enough to justify ending them. Only residency in those cgroups ever
// makes a process a candidate; when neither cgroup exists, a search of
// /proc by command line shows the operator possible stragglers, which are
// never candidates. Nothing here changes anything.

#include "common/json.h"
#include "host/cgroupfs.h"
#include "host/procfs.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::containment {

// The cgroup a process is in now, as /proc/<pid>/cgroup shows it.
using host::live_cgroup;

// The command-line search of /proc stops after this many processes.
inline constexpr std::size_t kCmdlineScanBound = 32;

inline constexpr const char* kSourceCgroupResidency = "cgroup_residency";
inline constexpr const char* kSourceCmdlineFallback = "cmdline_fallback";
inline constexpr const char* kSourceInvalidContainerId = "invalid_container_id";

// Exactly 64 characters, each 0-9 or a-f.
bool valid_container_id(std::string_view id);

// Whether a live cgroup (as /proc/<pid>/cgroup shows it) is one of the
// container's two cgroups or lies below one: "/machine.slice/libpod-<id>.scope"
// or ".../libpod-conmon-<id>.scope", alone or followed by "/" and more.
bool member_of_claimed_cgroup(std::string_view cgroup, std::string_view container_id);

// Whether a start time (Unix seconds) is at or after the claim's; a
// negative claim is before every process.
bool started_at_or_after(std::uint64_t start_epoch, std::int64_t claim_created_at);

// Members of cgroup walks as signal candidates: by PID, then by cgroup
// directory (bytewise), exact duplicates dropped.
std::vector<host::Member> candidate_order(std::vector<host::Member> members);

// What can be read of one process (every unreadable fact is null on its
// own): pid, comm, program, cgroup, cgroup_procs_file, start_epoch,
// started_at_or_after_claim.
json process_view(pid_t pid, const std::optional<std::string>& cgroup_procs_file, std::int64_t claim_created_at);

// The report for a container's cgroup and its monitor's, in that order. An
// invalid container ID is answered without touching the file system.
json runtime_processes(const std::string& container_id, std::int64_t claim_created_at);
// The same report for the given (role, cgroup directory) pairs, in order.
json runtime_processes_in(const std::string& container_id, std::int64_t claim_created_at,
                          const std::vector<std::pair<std::string, std::string>>& role_and_dir);

}  // namespace zandrel::containment
