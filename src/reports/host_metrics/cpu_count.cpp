/*
 * Works out how many CPUs the process may use: the affinity mask gives the count, and the lowest
 * CPU quota along the process's cgroup caps it. membership picks the cgroup line to follow,
 * hierarchy_mounts finds each mount of that hierarchy in mountinfo, and quota_through walks from
 * the group's directory up to each mount point, reading quota files through the supplied
 * FileReader. cgroup_cpu_quota takes the smallest whole-CPU quota across all mounts and levels,
 * and available_parallelism applies it only when both texts could be read.
 */
#include "reports/host_metrics/cpu_count.h"

#include "common/files.h"
#include "common/text.h"
#include "host/paths.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zandrel::host_metrics {
namespace {

struct Membership {
  bool v1 = false;   // a cgroup v1 hierarchy with the cpu controller
  std::string path;  // the group's path inside its hierarchy
};

// On hybrid hosts the cpu controller lives in a v1 hierarchy and the
// unified one has no cpu.max, so a v1 "cpu" line wins over the "0::" line.
std::optional<Membership> membership(std::string_view proc_cgroup) {
  std::optional<Membership> unified;
  for (std::string_view line : split_lines(proc_cgroup)) {
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    // A "0::" line names the unified hierarchy; only the first one is kept, and scanning goes on
    // in case a v1 cpu line follows.
    if (line.substr(0, first) == "0" && controllers.empty()) {
      if (!unified) unified = Membership{false, path};
      continue;
    }
    std::string_view rest = controllers;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // Controllers are compared whole, so "cpu,cpuacct" matches but "cpuacct" or "cpuset" alone
      // does not.
      if (rest.substr(0, comma) == "cpu") return Membership{true, path};
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return unified;
}

// mountinfo escapes blanks and backslashes as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + i + 1, field.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      // Three octal digits make one byte, e.g. \040 gives 0*64 + 4*8 + 0 = 32, a space; a
      // backslash not followed by three octal digits is kept as is.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto end = line.find(' ', pos);
    // Runs of spaces produce no empty fields.
    if (end != pos) out.push_back(line.substr(pos, end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

struct Mount {
  std::string root;  // the hierarchy path mounted there
  std::string mountpoint;
};

// Every mount of the hierarchy: a host may mount it more than once, or only
// subtrees of it (a container sees its own group as the root of a mount).
std::vector<Mount> hierarchy_mounts(std::string_view mountinfo, bool v1) {
  std::vector<Mount> mounts;
  for (std::string_view line : split_lines(mountinfo)) {
    const auto f = fields(line);
    const auto dash = std::find(f.begin(), f.end(), "-");
    // The separator must follow the six fixed fields and precede fstype, source and super options,
    // so f[3], f[4] and dash[3] exist.
    if (dash == f.end() || f.end() - dash < 4 || dash - f.begin() < 6) continue;
    const std::string_view fstype = dash[1];
    bool match = false;
    if (v1 && fstype == "cgroup") {
      // For v1 the controllers sit in the super options, e.g. rw,cpu,cpuacct, and are matched
      // whole as in membership.
      std::string_view rest = dash[3];
      while (!rest.empty() && !match) {
        const auto comma = rest.find(',');
        match = rest.substr(0, comma) == "cpu";
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else if (!v1) {
      match = fstype == "cgroup2";
    }
    if (match) mounts.push_back(Mount{unescape(f[3]), unescape(f[4])});
  }
  return mounts;
}

std::optional<std::int64_t> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = parse_i64(trim(*text));
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

// Whole CPUs granted at one level, or nullopt when that level sets no quota.
std::optional<std::uint64_t> level_quota(const std::string& dir, bool v1, const FileReader& read) {
  std::int64_t quota = 0, period = 0;
  if (v1) {
    const auto q = number(read(dir + "/cpu.cfs_quota_us"));
    const auto p = number(read(dir + "/cpu.cfs_period_us"));
    if (!q || !p) return std::nullopt;
    quota = *q;
    period = *p;
  } else {
    const auto text = read(dir + "/cpu.max");
    if (!text) return std::nullopt;
    const auto tokens = split_whitespace(*text);
    // A max quota sets no limit at this level.
    if (tokens.size() < 2 || tokens[0] == "max") return std::nullopt;
    auto q = parse_i64(tokens[0]);
    auto p = parse_i64(tokens[1]);
    if (!q || !p) return std::nullopt;
    quota = *q;
    period = *p;
  }
  // A negative quota (v1's unlimited) or a non-positive period sets no limit; otherwise the
  // division rounds down, e.g. 150000 over 100000 grants 1.
  if (quota < 0 || period <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(quota / period);
}

std::uint64_t affinity_count() {
  // Each pass doubles the mask size, from CPU_SETSIZE up to 1 << 20 CPUs, retrying only while the
  // call refuses the size.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    // errno is saved before CPU_FREE runs, so the retry decision sees the call's own error.
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return static_cast<std::uint64_t>(count);
    if (err != EINVAL) break;  // EINVAL: the kernel's mask is larger than ours
  }
  // When no mask could be read, the online CPU count is used; a non-positive answer yields 0,
  // which available_parallelism refuses.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint64_t>(online) : 0;
}

}  // namespace

namespace {

// The lowest quota on the way from the group's directory up to the mount
// point (inclusive), when the group lies inside this mount.
std::optional<std::uint64_t> quota_through(const Mount& mount, const std::string& group, bool v1,
                                           const FileReader& read) {
  std::string relative = group;
  // A mount of a subtree covers only groups at or below its root, at a path boundary: root /a/b
  // covers /a/b/c as /c but not /a/bc.
  if (mount.root != "/") {
    if (!starts_with(relative, mount.root) ||
        (relative.size() > mount.root.size() && relative[mount.root.size()] != '/'))
      return std::nullopt;
    relative = relative.substr(mount.root.size());
  }
  std::optional<std::uint64_t> lowest;
  std::string rel(trim(relative));
  // For example, root / mounted at /sys/fs/cgroup and group /x/y read /sys/fs/cgroup/x/y, then
  // /sys/fs/cgroup/x, then /sys/fs/cgroup itself.
  for (;;) {
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    if (rel.find("/../") != std::string::npos || ends_with(rel, "/..")) return std::nullopt;
    const auto quota = level_quota(mount.mountpoint + rel, v1, read);
    if (quota) lowest = lowest ? std::min(*lowest, *quota) : *quota;
    if (rel.empty()) break;
    rel.resize(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/'));
  }
  return lowest;
}

}  // namespace

std::optional<std::uint64_t> cgroup_cpu_quota(std::string_view proc_cgroup, std::string_view mountinfo,
                                              const FileReader& read) {
  const auto member = membership(proc_cgroup);
  if (!member) return std::nullopt;
  std::optional<std::uint64_t> lowest;
  for (const Mount& mount : hierarchy_mounts(mountinfo, member->v1)) {
    const auto quota = quota_through(mount, member->path, member->v1, read);
    if (quota) lowest = lowest ? std::min(*lowest, *quota) : *quota;
  }
  // A quota below one CPU rounds to 0 in level_quota and is raised to 1 here, e.g. 50000 over
  // 100000 reports 1.
  if (lowest) return std::max<std::uint64_t>(*lowest, 1);
  return std::nullopt;
}

Result<std::uint64_t> available_parallelism() {
  std::uint64_t count = affinity_count();
  if (count == 0) return error("CPU availability is unknown");
  auto reader = [](const std::string& path) -> std::optional<std::string> {
    auto text = read_file(path);
    return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
  };
  const auto cgroup = reader(host::kSelfCgroup);
  const auto mountinfo = reader(host::kSelfMountinfo);
  // If either text is unreadable, the affinity count is returned uncapped.
  if (cgroup && mountinfo) {
    const auto quota = cgroup_cpu_quota(*cgroup, *mountinfo, reader);
    if (quota) count = std::min(count, *quota);
  }
  return count;
}

}  // namespace zandrel::host_metrics
