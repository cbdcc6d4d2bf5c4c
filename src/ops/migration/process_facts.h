#pragma once
// What the assessment learns from a running container's cgroup: whether it
// is frozen, its memory, and every process with the C library it runs, for
// the runtime can only checkpoint musl programs and glibc programs with
// restartable sequences turned off.

#include "common/json.h"

#include <cstdint>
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

// The C library a process's maps show: "glibc" (even beside musl), "musl",
// or "unidentified".
std::string libc_of(std::string_view maps);
// Whether the environment (NUL-separated) turns rseq off through
// GLIBC_TUNABLES.
bool rseq_disabled(std::string_view environment);

}  // namespace zandrel::migration
