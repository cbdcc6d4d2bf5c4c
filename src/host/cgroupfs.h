#pragma once
// The cgroup files the daemon reads and the one it writes: which libpod
// scopes exist, which processes a cgroup holds, whether it is frozen, and
// freezing or thawing a container's cgroup (confirmed by the kernel's own
// cgroup.events). The daemon never kills through a cgroup.

#include "common/result.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::host {

// How long a freeze or thaw is given to show in cgroup.events, and how often
// it is looked at.
inline constexpr std::chrono::seconds kFreezeConfirmation{10};
inline constexpr std::chrono::milliseconds kFreezePoll{50};

// <machine.slice>/libpod-<id>.scope and its monitor's libpod-conmon-<id>.scope.
std::string container_scope(std::string_view id);
std::string monitor_scope(std::string_view id);

// The 64-hex IDs of every libpod-[conmon-]<id>.scope under machine.slice; an
// unreadable slice is an empty set.
std::set<std::string> libpod_ids();
// Whether a directory entry name is a libpod scope; its ID when it is.
std::optional<std::string> libpod_scope_id(std::string_view entry_name);

// Whether a cgroup.events text has a line exactly "frozen 1".
bool events_show_frozen(std::string_view events);
// Whether the cgroup directory's cgroup.events says frozen (unreadable: no).
bool cgroup_frozen(const std::string& dir);
// The same for a container's scope.
bool frozen(std::string_view id);

// <container scope>/cgroup.freeze.
std::string freeze_file(std::string_view id);
enum class Freeze { absent, confirmed, unconfirmed };
// Writes 1 (freeze) or 0 (thaw) to the container cgroup's cgroup.freeze and
// waits for cgroup.events to show it. `absent` when there is no
// cgroup.freeze (nothing written); a failed write is an error.
Result<Freeze> set_freeze(std::string_view id, bool freeze);

// A process of a cgroup tree and the cgroup directory it was listed in.
struct Member {
  pid_t pid = 0;
  std::string dir;
};
// The PIDs a cgroup.procs text of `dir` lists, appended to `out`; the first
// line that is not a positive PID is the error.
Status listed_members(std::string_view procs_text, const std::string& dir, std::vector<Member>& out);
// Every PID of <dir>/cgroup.procs, then of each sub-cgroup, depth first. A
// line that is not a positive PID, and any read or enumeration error, ends
// the walk with its error.
Status members(const std::string& dir, std::vector<Member>& out);
// nullopt when the path does not exist; an error when it cannot be examined
// or is not a directory; else its members.
Result<std::optional<std::vector<Member>>> scope_members(const std::string& path);

// The PIDs of a container's cgroup tree for its assessment: lines that are
// not unsigned 32-bit numbers are skipped. A cgroup that could not be read
// or enumerated is reported, never taken for an empty one.
// The unsigned 32-bit numbers a cgroup.procs text lists; other lines skipped.
std::vector<std::uint32_t> listed_pids(std::string_view procs_text);
struct ProcessWalk {
  std::vector<std::uint32_t> pids;
  std::optional<std::string> error;  // the first read or enumeration error
};
ProcessWalk collect_processes(const std::string& dir);

// <dir>/memory.current as an unsigned count.
Result<std::uint64_t> memory_current(const std::string& dir);

}  // namespace zandrel::host
