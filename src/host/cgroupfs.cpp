/*
 * Reads and writes the cgroup v2 files under the machine slice for libpod containers. It builds
 * scope paths, recognises libpod scope names, reads frozen state from cgroup.events, and writes
 * cgroup.freeze then polls until the kernel confirms it. It walks a cgroup tree's cgroup.procs in
 * two ways: members stops at the first malformed PID or read error, while collect_processes skips
 * odd lines, keeps walking and records only the first error. Directory streams are closed by a
 * small RAII wrapper on every return path.
 */
#include "host/cgroupfs.h"

#include "common/files.h"
#include "common/text.h"
#include "host/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace zandrel::host {
namespace {

constexpr std::string_view kLibpodScopePrefix = "libpod-";
constexpr std::string_view kMonitorInfix = "conmon-";
constexpr std::string_view kLibpodScopeSuffix = ".scope";
// Largest accepted PID, the maximum of a signed 32-bit integer, so the later cast to pid_t keeps
// the value.
constexpr std::uint64_t kHighestPid = 2147483647;

// A directory stream, closed on every path.
class Directory {
 public:
  // A failed opendir leaves dir_ null, and errno is still set from it when the caller checks
  // get().
  explicit Directory(const std::string& path) : dir_(::opendir(path.c_str())) {}
  ~Directory() {
    if (dir_) ::closedir(dir_);
  }
  // Copying is deleted so each stream is closed exactly once.
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// The names in a directory, in the order the file system gives them.
Result<std::vector<std::string>> entries(const std::string& dir) {
  Directory d(dir);
  if (!d.get()) return error("cannot enumerate " + lossy_utf8(dir) + ": " + os_error_text(errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared first and a nonzero
    // errno afterwards marks a real error.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return error("cannot read entry in " + lossy_utf8(dir) + ": " + os_error_text(errno));
      return names;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

Result<bool> is_directory(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink to a directory counts as not a directory and the
  // walks never descend through it.
  if (::lstat(path.c_str(), &st) != 0) return error("cannot inspect " + lossy_utf8(path) + ": " + os_error_text(errno));
  return S_ISDIR(st.st_mode);
}

Status write_text(const std::string& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error("open", path, errno);
  return write_all(fd.get(), text, "'" + lossy_utf8(path) + "'");
}

// A whole file; the error is the system's text alone, for messages that
// name the file themselves.
Result<std::string> read_whole(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Only the system text is returned; callers prepend "cannot read <path>: ".
  if (!fd.valid()) return error(os_error_text(errno));
  // SIZE_MAX as the cap means the whole file is read.
  ReadBytes read = read_at_most(fd.get(), SIZE_MAX);
  if (read.error != 0) return error(os_error_text(read.error));
  return std::move(read.bytes);
}

bool exists(const std::string& path) {
  struct stat st {};
  // Unlike is_directory this uses stat, so a link to an existing file counts as present.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// For id "abc" this gives kMachineSlice + "/libpod-abc.scope".
std::string container_scope(std::string_view id) {
  return std::string(kMachineSlice) + "/" + std::string(kLibpodScopePrefix) + std::string(id) +
         std::string(kLibpodScopeSuffix);
}

std::string monitor_scope(std::string_view id) {
  return std::string(kMachineSlice) + "/" + std::string(kLibpodScopePrefix) + std::string(kMonitorInfix) +
         std::string(id) + std::string(kLibpodScopeSuffix);
}

std::optional<std::string> libpod_scope_id(std::string_view name) {
  // Trace: "libpod-conmon-<64 hex>.scope" loses prefix and suffix to give "conmon-<hex>", then the
  // infix, leaving the hex. The infix is stripped once only, so "libpod-conmon-conmon-<hex>.scope"
  // fails the hex check.
  if (!starts_with(name, kLibpodScopePrefix) || !ends_with(name, kLibpodScopeSuffix)) return std::nullopt;
  name.remove_prefix(kLibpodScopePrefix.size());
  name.remove_suffix(kLibpodScopeSuffix.size());
  if (starts_with(name, kMonitorInfix)) name.remove_prefix(kMonitorInfix.size());
  // Exactly 64 lowercase hex characters are required; uppercase or 63 characters give nullopt.
  if (!is_lower_hex(name, 64)) return std::nullopt;
  return std::string(name);
}

std::set<std::string> libpod_ids() {
  std::set<std::string> ids;
  Directory d(kMachineSlice);
  // An unopenable slice yields an empty set, not an error.
  if (!d.get()) return ids;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      // An interrupted read is retried.
      if (errno == EINTR) continue;
      return ids;  // an unreadable entry ends what can be listed
    }
    // A container scope and its monitor scope share one ID, so both add a single set entry.
    if (auto id = libpod_scope_id(e->d_name)) ids.insert(*id);
  }
}

bool events_show_frozen(std::string_view events) {
  for (std::string_view line : split_lines(events))
    if (line == "frozen 1") return true;
  return false;
}

bool cgroup_frozen(const std::string& dir) {
  auto events = read_file(join_path(dir, "cgroup.events"));
  // A missing or unreadable cgroup.events counts as not frozen.
  return events && events_show_frozen(*events);
}

bool frozen(std::string_view id) { return cgroup_frozen(container_scope(id)); }

std::string freeze_file(std::string_view id) { return container_scope(id) + "/cgroup.freeze"; }

Result<Freeze> set_freeze(std::string_view id, bool freeze) {
  const std::string file = freeze_file(id);
  // Checked before writing, so a missing file yields `absent` and nothing is written.
  if (!exists(file)) return Freeze::absent;
  ZANDREL_TRY(write_text(file, freeze ? "1" : "0"));
  // The confirmation window starts after the write.
  const auto written = std::chrono::steady_clock::now();
  for (;;) {
    // Each pass looks at cgroup.events first, then whether the file vanished, then the 10-second
    // deadline, then sleeps 50 ms. That is at most about 200 polls before `unconfirmed`.
    if (frozen(id) == freeze) return Freeze::confirmed;
    if (!exists(file)) return Freeze::absent;
    if (std::chrono::steady_clock::now() - written >= kFreezeConfirmation) return Freeze::unconfirmed;
    std::this_thread::sleep_for(kFreezePoll);
  }
}

Status listed_members(std::string_view procs_text, const std::string& dir, std::vector<Member>& out) {
  const std::string procs = lossy_utf8(join_path(dir, "cgroup.procs"));
  const std::string listed = lossy_utf8(procs_text);
  for (std::string_view line : split_lines(listed)) {
    // Lines are trimmed, so "  13 " gives 13. The checks run in order: not a number, zero, above
    // kHighestPid. For example, 2147483648 parses but fails the third.
    auto pid = parse_u64(trim(line));
    if (!pid) return error("invalid PID in " + procs + ": " + pid.error().message);
    if (*pid == 0) return error("invalid PID 0 in " + procs);
    if (*pid > kHighestPid) return error("invalid PID in " + procs + ": number too large to fit in target type");
    // Each member records the directory it was listed in, not the walk's root.
    out.push_back(Member{static_cast<pid_t>(*pid), dir});
  }
  return ok_status();
}

std::vector<std::uint32_t> listed_pids(std::string_view procs_text) {
  std::vector<std::uint32_t> pids;
  const std::string listed = lossy_utf8(procs_text);
  for (std::string_view line : split_lines(listed)) {
    auto pid = parse_u64(trim(line));
    // Unparsable lines and values above UINT32_MAX are silently dropped, so 4294967296 is dropped.
    // Zero is kept here, unlike in listed_members.
    if (pid && *pid <= UINT32_MAX) pids.push_back(static_cast<std::uint32_t>(*pid));
  }
  return pids;
}

Status members(const std::string& dir, std::vector<Member>& out) {
  const std::string procs = join_path(dir, "cgroup.procs");
  auto text = read_whole(procs);
  if (!text) return error("cannot read " + lossy_utf8(procs) + ": " + text.error().message);
  // The directory's own PIDs go into `out` before its sub-cgroups are walked, giving parent-first,
  // depth-first order.
  ZANDREL_TRY(listed_members(*text, dir, out));
  ZANDREL_ASSIGN(std::vector<std::string> names, entries(dir));
  for (const std::string& name : names) {
    const std::string path = join_path(dir, name);
    // Non-directory entries such as the control files are skipped, but an lstat failure on any
    // entry ends the walk.
    ZANDREL_ASSIGN(bool sub, is_directory(path));
    if (sub) ZANDREL_TRY(members(path, out));
  }
  return ok_status();
}

Result<std::optional<std::vector<Member>>> scope_members(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT means absence; any other lstat failure is an error. errno is read right after
    // lstat, before anything can change it.
    if (errno == ENOENT) return std::optional<std::vector<Member>>();
    return error("cannot inspect " + lossy_utf8(path) + ": " + os_error_text(errno));
  }
  // Because lstat is used, a symlink to a directory is reported as not a cgroup directory.
  if (!S_ISDIR(st.st_mode)) return error(lossy_utf8(path) + " is not a cgroup directory");
  std::vector<Member> found;
  ZANDREL_TRY(members(path, found));
  return std::optional<std::vector<Member>>(std::move(found));
}

ProcessWalk collect_processes(const std::string& dir) {
  ProcessWalk walk;
  // Keeps only the first error, so later failures never overwrite it.
  const auto note = [&walk](const std::string& error) {
    if (!walk.error) walk.error = error;
  };
  const std::string procs = join_path(dir, "cgroup.procs");
  // An unreadable cgroup.procs is recorded, but enumeration continues so sub-cgroups still
  // contribute.
  if (auto text = read_whole(procs)) {
    walk.pids = listed_pids(*text);
  } else {
    note("cannot read " + lossy_utf8(procs) + ": " + text.error().message);
  }
  auto names = entries(dir);
  if (!names) {
    note(names.error().message);
    // If the directory cannot be enumerated, the PIDs already read are still returned with the
    // error.
    return walk;
  }
  for (const std::string& name : *names) {
    const std::string path = join_path(dir, name);
    auto sub = is_directory(path);
    if (!sub) {
      note(sub.error().message);
      continue;
    }
    if (!*sub) continue;
    ProcessWalk inner = collect_processes(path);
    walk.pids.insert(walk.pids.end(), inner.pids.begin(), inner.pids.end());
    // Inner errors pass through `note`, so the first error in depth-first order wins.
    if (inner.error) note(*inner.error);
  }
  return walk;
}

Result<std::uint64_t> memory_current(const std::string& dir) {
  ZANDREL_ASSIGN(std::string text, read_file(join_path(dir, "memory.current")));
  // Surrounding whitespace is trimmed before parsing; a non-numeric value such as "max" is an
  // error.
  return parse_u64(trim(lossy_utf8(text)));
}

}  // namespace zandrel::host
