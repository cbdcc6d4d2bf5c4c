// Real cgroup2 cgroups of a simulated host, and the view of them the daemon reads
// at /sys/fs/cgroup.
//
// Inside a host the cgroup namespace is rooted at the host's own cgroup, and that
// hierarchy is mounted at kCgroupRoot. So a container's application is really in
// "machine.slice/libpod-<id>.scope" and /proc/<pid>/cgroup says
// "0::/machine.slice/libpod-<id>.scope". This machine's cgroup2 has no memory
// controller, so /sys/fs/cgroup is a directory of ours: each published cgroup
// (and each of its published sub-cgroups) holds bind mounts of the real kernfs
// files (cgroup.procs, cgroup.events, cgroup.freeze, cgroup.kill,
// cgroup.threads) beside a plain memory.current. The bind mounts exist only in
// the host's mount namespace, so everything that changes the view runs there.
//
// Scopes are collected as systemd collects them: once registered (a process
// was put in), the host's manager removes a scope when it becomes empty.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/control_files.h"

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
// Every process of the cgroup and its sub-cgroups.
std::vector<pid_t> cgroup_members(const std::string& relative);
// cgroup.kill, then waits until the cgroup is empty.
bool kill_cgroup(const std::string& relative, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Waits until the cgroup is empty (or gone).
bool wait_unpopulated(const std::string& relative, std::chrono::milliseconds limit);
// Removes the view (every bind mount under it) and the real cgroup with its
// sub-cgroups, deepest first; they must be empty.
bool remove_cgroup(const std::string& relative);

// Presents a real cgroup in the view with a synthetic memory.current.
bool publish_cgroup(const std::string& relative, const std::string& memory_current);
void unpublish_cgroup(const std::string& relative);

// Held while scopes are made and filled, and while the manager decides to
// collect one: a scope made again right after its processes ended (a quick
// restart) is then never taken for the empty one.
class ScopeLock {
 public:
  ScopeLock();
  ScopeLock(const ScopeLock&) = delete;
  ScopeLock& operator=(const ScopeLock&) = delete;

 private:
  FileLock lock_;
};

// Marks a scope as holding processes, so that the manager collects it once
// it is empty again; and the scopes so marked.
void register_scope(const std::string& relative);
void unregister_scope(const std::string& relative);
std::vector<std::string> registered_scopes();
std::filesystem::path registrations_dir();

// Faults in what the daemon reads of a published cgroup, until cleared:
// cgroup.procs replaced by a directory, or by a file with the real PIDs and an
// extra line.
bool fault_procs_directory(const std::string& relative);
bool fault_procs_extra_line(const std::string& relative, const std::string& line);
bool clear_procs_fault(const std::string& relative);

}  // namespace zandrel::testhost::sim
