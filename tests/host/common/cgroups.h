// Real cgroup2 cgroups of a simulated host, and the view of them the daemon reads
// at /sys/fs/cgroup.
//
// Inside a host the cgroup namespace is rooted at the host's own cgroup, and that
// hierarchy is mounted at kCgroupRoot. So a container's application is really in
// "machine.slice/libpod-<id>.scope" and /proc/<pid>/cgroup says
// "0::/machine.slice/libpod-<id>.scope". This machine's cgroup2 has no memory
// controller, so /sys/fs/cgroup is a directory of ours: each scope there holds
// bind mounts of the real kernfs files (cgroup.procs, cgroup.events,
// cgroup.freeze, cgroup.kill) beside a plain memory.current that tests can set.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zandrel::testhost::sim {

inline constexpr const char* kCgroupRoot = "/var/lib/containers/storage/sim/cgroup2";
inline constexpr const char* kCgroupView = "/sys/fs/cgroup";

// True when the host's cgroup2 hierarchy is mounted at kCgroupRoot.
bool cgroups_available();

// Paths relative to the hierarchy root, e.g. "machine.slice/libpod-<id>.scope".
std::filesystem::path real_cgroup(const std::string& relative);
std::filesystem::path view_cgroup(const std::string& relative);

bool make_cgroup(const std::string& relative);
// Moves `pid` (0: the caller) into the cgroup.
bool join_cgroup(const std::string& relative, pid_t pid = 0);
bool cgroup_populated(const std::string& relative);
// cgroup.kill, then waits until the cgroup is empty (up to `limit_ms`).
bool kill_cgroup(const std::string& relative, long limit_ms = 10'000);
// Removes the view and the real cgroup (which must be empty).
bool remove_cgroup(const std::string& relative);

// Presents a real cgroup in the view with a synthetic memory.current.
bool publish_cgroup(const std::string& relative, const std::string& memory_current);
void unpublish_cgroup(const std::string& relative);

}  // namespace zandrel::testhost::sim
