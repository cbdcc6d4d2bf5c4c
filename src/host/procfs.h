#pragma once
// What the daemon reads about processes in /proc: start times, command
// lines, environments, mapped libraries and cgroup membership. Each reader
// is bounded and says when it could not read; the parsers beside them work
// on bytes alone.

#include "common/result.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel::host {

// Bytes read of a command line and of an environment at most.
inline constexpr std::size_t kCommandLineBound = 65536;
inline constexpr std::size_t kEnvironmentBound = 262144;

// "/proc/<pid>/<file>".
std::string proc_file(pid_t pid, std::string_view file);

// The start time of a process in whole seconds since the Unix epoch. The
// kernel counts it in clock ticks since boot; the boot instant is taken as
// the wall clock minus the boot-time clock, both read together with
// sub-second precision, and the sum is floored once. (The boot time of
// /proc/stat is whole seconds, and flooring it and the ticks apart can put a
// process up to two seconds before its real start.)
std::optional<std::uint64_t> start_epoch(pid_t pid);
// The starttime field (clock ticks since boot) of a /proc/<pid>/stat text:
// the 20th field after the last ')'.
std::optional<std::uint64_t> stat_start_ticks(std::string_view stat);
// Floor of boot_epoch + ticks / ticks_per_second; nothing before 1970.
std::optional<std::uint64_t> epoch_of_ticks(std::uint64_t ticks, long double boot_epoch, long ticks_per_second);

// The command line as text: invalid UTF-8 replaced, every NUL a space.
// nullopt when unreadable or longer than kCommandLineBound.
std::optional<std::string> cmdline(pid_t pid);
// Whether the environment holds exactly "<name>=<value>". The errors are
// "cannot read <path>: <error>" and "<path> exceeds the bounded environment
// size".
Result<bool> environment_has(pid_t pid, std::string_view name, std::string_view value);
// Whether the command line has two consecutive arguments (`short_flag` or
// `long_flag`, `value`) or one argument "<long_flag>=<value>". Errors as for
// the environment ("… exceeds the bounded command-line size").
Result<bool> command_has_pair(pid_t pid, std::string_view short_flag, std::string_view long_flag,
                              std::string_view value);
// The same questions on bytes already read (NUL-separated entries).
bool entries_hold(std::string_view entries, std::string_view entry);
bool arguments_hold_pair(std::string_view arguments, std::string_view short_flag, std::string_view long_flag,
                         std::string_view value);

// /proc/<pid>/maps as text; "" when unreadable.
std::string maps_text(pid_t pid);
// /proc/<pid>/environ as bytes; nullopt when unreadable.
std::optional<std::string> environment_bytes(pid_t pid);
// The cgroup a process is in now: /proc/<pid>/cgroup trimmed, the part
// after its last "::" (on hybrid hosts the unified line comes last; the
// whole text when there is none). nullopt when unreadable or not UTF-8.
std::optional<std::string> live_cgroup(pid_t pid);
// The unified part of a trimmed /proc/<pid>/cgroup text, as live_cgroup takes it.
std::string unified_cgroup(std::string_view trimmed);

}  // namespace zandrel::host
