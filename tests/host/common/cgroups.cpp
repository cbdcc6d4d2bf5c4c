#include "common/cgroups.h"

#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "common/control_files.h"

namespace zandrel::testhost::sim {

namespace fs = std::filesystem;

static constexpr const char* kPublishedFiles[] = {"cgroup.procs", "cgroup.events", "cgroup.freeze",
                                                  "cgroup.kill", "cgroup.threads"};

bool cgroups_available() {
  struct statfs st{};
  return ::statfs(kCgroupRoot, &st) == 0 && st.f_type == CGROUP2_SUPER_MAGIC;
}

fs::path real_cgroup(const std::string& relative) { return fs::path(kCgroupRoot) / relative; }
fs::path view_cgroup(const std::string& relative) { return fs::path(kCgroupView) / relative; }

bool make_cgroup(const std::string& relative) {
  std::error_code ec;
  fs::create_directories(real_cgroup(relative), ec);
  return !ec;
}

bool join_cgroup(const std::string& relative, pid_t pid) {
  return overwrite_in_place(real_cgroup(relative) / "cgroup.procs", std::to_string(pid));
}

bool cgroup_populated(const std::string& relative) {
  auto events = read_text(real_cgroup(relative) / "cgroup.events");
  return events && events->find("populated 1") != std::string::npos;
}

bool kill_cgroup(const std::string& relative, long limit_ms) {
  if (!fs::exists(real_cgroup(relative))) return true;
  overwrite_in_place(real_cgroup(relative) / "cgroup.kill", "1");
  for (long waited = 0; cgroup_populated(relative); waited += 5) {
    if (waited >= limit_ms) return false;
    ::usleep(5'000);
  }
  return true;
}

bool remove_cgroup(const std::string& relative) {
  unpublish_cgroup(relative);
  std::error_code ec;
  // Depth first: a container may have made sub-cgroups.
  std::vector<fs::path> dirs;
  for (auto it = fs::recursive_directory_iterator(real_cgroup(relative), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) dirs.push_back(it->path());
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) ::rmdir(d->c_str());
  return ::rmdir(real_cgroup(relative).c_str()) == 0 || errno == ENOENT;
}

bool publish_cgroup(const std::string& relative, const std::string& memory_current) {
  fs::path view = view_cgroup(relative);
  std::error_code ec;
  fs::create_directories(view, ec);
  if (ec) return false;
  for (const char* name : kPublishedFiles) {
    fs::path target = view / name;
    if (!fs::exists(target)) overwrite_in_place(target, "");
    if (::mount((real_cgroup(relative) / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return false;
  }
  return overwrite_in_place(view / "memory.current", memory_current);
}

void unpublish_cgroup(const std::string& relative) {
  fs::path view = view_cgroup(relative);
  if (!fs::exists(view)) return;
  for (const char* name : kPublishedFiles) ::umount2((view / name).c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(view, ec);
}

}  // namespace zandrel::testhost::sim
