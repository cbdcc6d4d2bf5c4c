#pragma once
// What the assessment learns from a running container's cgroup: whether it
// is frozen, its memory, and every process with the C library it runs, for
// the runtime can only checkpoint musl programs and glibc programs with
// restartable sequences turned off. Reading the cgroup and the processes is
// kept apart from judging what was read.

#include "common/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::migration {

struct ProcessFacts {
  json facts;                      // the process facts object
  std::uint64_t memory_bytes = 0;  // memory.current, 0 when unreadable
};

// `cgroup_path` is the container's State.CgroupPath, already checked to be a
// libpod scope; `recheck` as for the assessment. Blockers are appended in
// their fixed order.
ProcessFacts process_facts(const std::string& cgroup_path, bool recheck, std::vector<std::string>& blockers);

// What was read of the container's cgroup tree.
struct CgroupReading {
  bool frozen = false;
  std::optional<std::uint64_t> memory_current;  // nullopt: unreadable or unparsable
  std::optional<std::string> walk_error;        // a part of the tree that could not be read
  std::vector<std::uint32_t> pids;              // ascending, each once
};
// What was read of one process, in the order of the reads: its maps and
// environment, then whether it was still in the container's tree (a PID
// that left, or was reused meanwhile, showed another process's facts).
struct ProcessReading {
  std::uint32_t pid = 0;
  std::string maps;
  std::string environment;  // NUL-separated
  bool still_member = false;
};

// The PIDs whose processes are read: the lowest kMaxProcesses of `pids`.
std::vector<std::uint32_t> examined(const std::vector<std::uint32_t>& pids);

// The process facts object and the blockers the readings show. `processes`
// holds the readings of examined(cgroup.pids), in that order.
ProcessFacts judge_processes(const std::string& cgroup_path, const CgroupReading& cgroup,
                             const std::vector<ProcessReading>& processes, bool recheck,
                             std::vector<std::string>& blockers);

// The C library a process's maps show: "glibc" (even beside musl), "musl",
// or "unidentified".
std::string libc_of(std::string_view maps);
// Whether the environment (NUL-separated) turns rseq off through
// GLIBC_TUNABLES.
bool rseq_disabled(std::string_view environment);

}  // namespace zandrel::migration
