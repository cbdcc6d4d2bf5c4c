/*
 * Manages real cgroup2 directories under kCgroupRoot and the bind-mounted view of them under
 * kCgroupView. make, join, kill and remove act on the real tree through its kernfs files, while
 * publish and unpublish build and tear down the view. The fault functions swap the view's
 * cgroup.procs for a plain file or directory until clear_procs_fault binds the real file back.
 * Scope registrations are empty marker files under the control directory, each named by its
 * relative path with '/' turned into '%'.
 */
#include "common/cgroups.h"

#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/control_files.h"
#include "common/events.h"

namespace zandrel::testhost::sim {

namespace fs = std::filesystem;

// The kernfs files bind-mounted into each published view. memory.current is not among them: it is
// written as a plain file instead.
static constexpr const char* kPublishedFiles[] = {"cgroup.procs", "cgroup.events", "cgroup.freeze", "cgroup.kill",
                                                  "cgroup.threads"};

bool cgroups_available() {
  struct statfs st {};
  // statfs must succeed and report the cgroup2 magic, so a plain directory at that path gives
  // false.
  return ::statfs(kCgroupRoot, &st) == 0 && st.f_type == CGROUP2_SUPER_MAGIC;
}

fs::path real_cgroup(const std::string& relative) { return fs::path(kCgroupRoot) / relative; }
fs::path view_cgroup(const std::string& relative) { return fs::path(kCgroupView) / relative; }

bool make_cgroup(const std::string& relative) {
  std::error_code ec;
  // Also creates missing parents such as machine.slice. A cgroup that already exists is not an
  // error.
  fs::create_directories(real_cgroup(relative), ec);
  return !ec;
}

bool join_cgroup(const std::string& relative, pid_t pid) {
  // Writing a PID to cgroup.procs moves that process into the cgroup, and "0" moves the writing
  // process itself.
  return overwrite_in_place(real_cgroup(relative) / "cgroup.procs", std::to_string(pid));
}

bool cgroup_populated(const std::string& relative) {
  auto events = read_text(real_cgroup(relative) / "cgroup.events");
  // This is a substring test on cgroup.events. A missing cgroup reads as not populated, so
  // wait_unpopulated also ends once the cgroup is gone.
  return events && events->find("populated 1") != std::string::npos;
}

std::vector<pid_t> cgroup_members(const std::string& relative) {
  std::vector<pid_t> pids;
  std::error_code ec;
  std::vector<fs::path> dirs = {real_cgroup(relative)};
  // Collects every sub-cgroup directory. An iteration error stops the walk and keeps the
  // directories found so far.
  for (auto it = fs::recursive_directory_iterator(real_cgroup(relative), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) dirs.push_back(it->path());
  for (const auto& dir : dirs) {
    // A directory whose cgroup.procs cannot be read adds no PIDs, and parsing stops at the first
    // token that is not a number.
    std::istringstream procs(read_text(dir / "cgroup.procs").value_or(""));
    for (pid_t pid; procs >> pid;) pids.push_back(pid);
  }
  return pids;
}

bool wait_unpopulated(const std::string& relative, std::chrono::milliseconds limit) {
  fs::path events = real_cgroup(relative) / "cgroup.events";
  // wait_until watches cgroup.events and its parent, so a change of the populated flag or the
  // removal of the cgroup wakes the wait.
  return wait_until(
      {events}, [&] { return !cgroup_populated(relative); }, limit);
}

bool kill_cgroup(const std::string& relative, std::chrono::milliseconds limit) {
  // An absent cgroup counts as already killed.
  if (!fs::exists(real_cgroup(relative))) return true;
  // Writing 1 to cgroup.kill kills every process in the cgroup and its descendants. The write's
  // result is not used: success is judged only by the cgroup emptying within limit.
  overwrite_in_place(real_cgroup(relative) / "cgroup.kill", "1");
  return wait_unpopulated(relative, limit);
}

bool remove_cgroup(const std::string& relative) {
  unpublish_cgroup(relative);
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (auto it = fs::recursive_directory_iterator(real_cgroup(relative), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) dirs.push_back(it->path());
  // Recursive iteration yields parents before children, so walking in reverse removes the deepest
  // cgroups first. Only the top-level rmdir's result decides the return value.
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) ::rmdir(d->c_str());
  // ENOENT counts as success, so removing a cgroup that is already gone returns true.
  return ::rmdir(real_cgroup(relative).c_str()) == 0 || errno == ENOENT;
}

bool publish_cgroup(const std::string& relative, const std::string& memory_current) {
  fs::path view = view_cgroup(relative);
  std::error_code ec;
  fs::create_directories(view, ec);
  if (ec) return false;
  for (const char* name : kPublishedFiles) {
    fs::path target = view / name;
    // A bind mount needs an existing target, so an empty placeholder file is created first.
    if (!fs::exists(target)) overwrite_in_place(target, "");
    // Returns at the first failed mount, leaving the earlier mounts in place.
    if (::mount((real_cgroup(relative) / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  return overwrite_in_place(view / "memory.current", memory_current);
}

// Mount points at or below `dir` in this mount namespace, deepest first.
static std::vector<std::string> mounts_below(const fs::path& dir) {
  std::vector<std::string> found;
  std::ifstream in("/proc/self/mountinfo");
  const std::string prefix = dir.string();
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    // Matches the directory itself, or paths under it followed by '/', so a prefix of
    // /sys/fs/cgroup/a does not catch /sys/fs/cgroup/ab.
    if (point == prefix || point.rfind(prefix + "/", 0) == 0) found.push_back(point);
  }
  // Longer paths come first, so mounts below are detached before the mounts above them.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return found;
}

void unpublish_cgroup(const std::string& relative) {
  fs::path view = view_cgroup(relative);
  if (!fs::exists(view)) return;
  // MNT_DETACH unmounts lazily. remove_all then deletes the placeholders and directories left
  // behind.
  for (const auto& point : mounts_below(view)) ::umount2(point.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(view, ec);
}

// Every ScopeLock opens the same lock file, so holders in any process serialise for the object's
// lifetime.
ScopeLock::ScopeLock() : lock_(fs::path(kControlDir) / "scopes.lock") {}

fs::path registrations_dir() { return fs::path(kControlDir) / "scopes"; }

static std::string registration_name(std::string relative) {
  // Flattens the path into one file name: "machine.slice/libpod-x.scope" becomes
  // "machine.slice%libpod-x.scope". registered_scopes reverses the mapping.
  std::replace(relative.begin(), relative.end(), '/', '%');
  return relative;
}

void register_scope(const std::string& relative) {
  std::error_code ec;
  fs::create_directories(registrations_dir(), ec);
  // Registering twice just truncates the existing empty marker.
  overwrite_in_place(registrations_dir() / registration_name(relative), "");
}

void unregister_scope(const std::string& relative) {
  std::error_code ec;
  fs::remove(registrations_dir() / registration_name(relative), ec);
}

std::vector<std::string> registered_scopes() {
  std::vector<std::string> scopes;
  std::error_code ec;
  // A missing registrations directory sets the error code and yields an empty list.
  for (const auto& entry : fs::directory_iterator(registrations_dir(), ec)) {
    std::string name = entry.path().filename().string();
    std::replace(name.begin(), name.end(), '%', '/');
    scopes.push_back(name);
  }
  return scopes;
}

// Replaces the view's cgroup.procs of a cgroup by something of ours.
static bool replace_procs(const std::string& relative, bool directory, const std::string& text) {
  fs::path procs = view_cgroup(relative) / "cgroup.procs";
  if (!fs::exists(view_cgroup(relative))) return false;
  // Mounts can be stacked on cgroup.procs. Each successful umount2 removes the top one, and the
  // loop ends when none is left.
  while (::umount2(procs.c_str(), MNT_DETACH) == 0) {
  }
  std::error_code ec;
  fs::remove_all(procs, ec);
  if (directory) return fs::create_directory(procs, ec);
  return overwrite_in_place(procs, text);
}

bool fault_procs_directory(const std::string& relative) { return replace_procs(relative, true, ""); }

bool fault_procs_extra_line(const std::string& relative, const std::string& line) {
  // The real PIDs come first and the extra line is appended. For example, "123\n" plus "x" gives
  // "123\nx\n".
  std::string real = read_text(real_cgroup(relative) / "cgroup.procs").value_or("");
  return replace_procs(relative, false, real + line + "\n");
}

bool clear_procs_fault(const std::string& relative) {
  fs::path procs = view_cgroup(relative) / "cgroup.procs";
  // Any fault is first replaced by an empty placeholder file, and then the real cgroup.procs is
  // bound over it again.
  if (!replace_procs(relative, false, "")) return false;
  return ::mount((real_cgroup(relative) / "cgroup.procs").c_str(), procs.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace zandrel::testhost::sim
