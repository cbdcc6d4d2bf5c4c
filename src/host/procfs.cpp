/*
 * Reads files under /proc/<pid> for the questions the daemon asks about a process, and parses
 * their bytes. read_up_to caps a read and flags an over-long file. read_for_question turns
 * failures into errors that name the path, while cmdline, start_epoch and the whole-file readers
 * reduce failures to nullopt or "". NUL-separated files are split by nul_entries before exact
 * entry or argument matching. A start time combines the stat ticks with a boot instant derived
 * from two clocks.
 */
#include "host/procfs.h"

#include "common/files.h"
#include "common/text.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <vector>

namespace zandrel::host {
namespace {

struct BoundedRead {
  std::string bytes;
  bool over = false;  // the file held more than the bound
};

// At most `bound` bytes of a file; one byte more tells that it held more.
Result<BoundedRead> read_up_to(const std::string& path, std::size_t bound) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return error(os_error_text(errno));
  // Asking for one byte past the bound is how an over-long file is told apart. With bound 65536, a
  // 65537-byte file reads 65537 bytes, sets over and is cut back to 65536.
  ReadBytes read = read_at_most(fd.get(), bound + 1);
  if (read.error != 0) return error(os_error_text(read.error));
  BoundedRead r;
  r.over = read.bytes.size() > bound;
  read.bytes.resize(std::min(read.bytes.size(), bound));
  r.bytes = std::move(read.bytes);
  return r;
}

// Reads a bounded /proc file for a question that must be answered or fail
// with the reason.
Result<std::string> read_for_question(const std::string& path, std::size_t bound, std::string_view what) {
  auto read = read_up_to(path, bound);
  if (!read) return error("cannot read " + lossy_utf8(path) + ": " + read.error().message);
  if (read->over) return error(lossy_utf8(path) + " exceeds the bounded " + std::string(what) + " size");
  return std::move(read->bytes);
}

// A trailing NUL adds no empty entry, but two NULs in a row yield one: "A\0\0B" gives "A", "" and
// "B".
std::vector<std::string_view> nul_entries(std::string_view bytes) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    entries.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

long double seconds_of(const timespec& ts) { return static_cast<long double>(ts.tv_sec) + ts.tv_nsec / 1e9L; }

// The wall-clock instant of boot, from the two clocks read together: the
// boot-time clock between two wall-clock readings.
std::optional<long double> boot_epoch() {
  timespec before{}, boot{}, after{};
  if (::clock_gettime(CLOCK_REALTIME, &before) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 ||
      ::clock_gettime(CLOCK_REALTIME, &after) != 0)
    return std::nullopt;
  // Taking the mean of the wall clock read on each side of the boot-time reading halves the gap
  // between readings. Before 1000.0, after 1000.2 and boot-time 10.05 give a boot instant of
  // 990.05.
  return (seconds_of(before) + seconds_of(after)) / 2 - seconds_of(boot);
}

}  // namespace

std::string proc_file(pid_t pid, std::string_view file) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

std::optional<std::uint64_t> stat_start_ticks(std::string_view stat) {
  // The last ')' is used because the command name inside the parentheses may itself contain ')'.
  // The first field after it is the state, so index 19 is the starttime field.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto fields = split_whitespace(stat.substr(close + 1));
  if (fields.size() < 20) return std::nullopt;
  // A signed text such as "-5" is not a u64 and gives nullopt.
  auto ticks = parse_u64(fields[19]);
  if (!ticks) return std::nullopt;
  return *ticks;
}

std::optional<std::uint64_t> epoch_of_ticks(std::uint64_t ticks, long double boot_epoch, long ticks_per_second) {
  if (ticks_per_second <= 0) return std::nullopt;
  // Example: 250 ticks at 100 per second with boot 1000.7 gives 1003.2, floored to 1003.
  const long double at = std::floor(boot_epoch + static_cast<long double>(ticks) / ticks_per_second);
  // The negated comparison also refuses NaN. Anything before 1970 or beyond uint64 gives nullopt.
  if (!(at >= 0) || at > static_cast<long double>(UINT64_MAX)) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

std::optional<std::uint64_t> start_epoch(pid_t pid) {
  // A stat text over 64 KiB is refused as over rather than parsed in truncated form.
  auto stat = read_up_to(proc_file(pid, "stat"), 65536);
  if (!stat || stat->over) return std::nullopt;
  const auto ticks = stat_start_ticks(lossy_utf8(stat->bytes));
  const auto boot = boot_epoch();
  if (!ticks || !boot) return std::nullopt;
  // _SC_CLK_TCK supplies the ticks per second. A failing sysconf returns -1, which epoch_of_ticks
  // refuses.
  return epoch_of_ticks(*ticks, *boot, ::sysconf(_SC_CLK_TCK));
}

std::optional<std::string> cmdline(pid_t pid) {
  auto read = read_up_to(proc_file(pid, "cmdline"), kCommandLineBound);
  if (!read || read->over) return std::nullopt;
  std::string text = lossy_utf8(read->bytes);
  // Every NUL, the final terminator included, becomes a space, so a usual command line ends with
  // one.
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

bool entries_hold(std::string_view entries, std::string_view entry) {
  for (std::string_view e : nul_entries(entries))
    if (e == entry) return true;
  return false;
}

bool arguments_hold_pair(std::string_view arguments, std::string_view short_flag, std::string_view long_flag,
                         std::string_view value) {
  const auto args = nul_entries(arguments);
  // Only the long flag is accepted joined with "=", as in "--cid=abc". The short flag must be
  // followed by the value as a separate argument.
  const std::string joined = std::string(long_flag) + "=" + std::string(value);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == joined) return true;
    // The bound check keeps a flag in last place from reading past the list.
    if ((args[i] == short_flag || args[i] == long_flag) && i + 1 < args.size() && args[i + 1] == value) return true;
  }
  return false;
}

Result<bool> environment_has(pid_t pid, std::string_view name, std::string_view value) {
  ZANDREL_ASSIGN(std::string bytes, read_for_question(proc_file(pid, "environ"), kEnvironmentBound, "environment"));
  // The whole "name=value" must equal one entry, so a value that is only a prefix does not match.
  return entries_hold(bytes, std::string(name) + "=" + std::string(value));
}

Result<bool> command_has_pair(pid_t pid, std::string_view short_flag, std::string_view long_flag,
                              std::string_view value) {
  ZANDREL_ASSIGN(std::string bytes, read_for_question(proc_file(pid, "cmdline"), kCommandLineBound, "command-line"));
  return arguments_hold_pair(bytes, short_flag, long_flag, value);
}

std::string maps_text(pid_t pid) {
  auto maps = read_file(proc_file(pid, "maps"));
  // Any read failure is reduced to an empty string and its reason is dropped.
  return maps ? std::move(maps).value() : std::string();
}

std::optional<std::string> environment_bytes(pid_t pid) {
  auto bytes = read_file(proc_file(pid, "environ"));
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

std::optional<std::string> live_cgroup(pid_t pid) {
  auto text = read_trimmed(proc_file(pid, "cgroup"));
  if (!text) return std::nullopt;
  return unified_cgroup(*text);
}

std::string unified_cgroup(std::string_view trimmed) {
  // For the hybrid text "1:name=systemd:/a\n0::/b", the last "::" gives "/b". Without any "::" the
  // whole text is returned.
  const auto last = trimmed.rfind("::");
  return std::string(last == std::string_view::npos ? trimmed : trimmed.substr(last + 2));
}

}  // namespace zandrel::host
