#pragma once
// Whether what a runtime-process report shows lets a failed restore attempt
// be closed: one verdict for the collector's classification, its effect and
// the restore abort, so that none of them accepts what another refuses.

#include "common/json.h"

#include <cstdint>
#include <optional>

namespace zandrel::containment {

enum class AttemptProcesses {
  clear,            // known, and nothing counted: the attempt can be closed
  unknown,          // `known` is not true: an unreadable cgroup is not empty
  invalid_count,    // `count` is not a non-negative integer
  invalid_verdict,  // `authorizes_reclaim` is not a boolean
  unprovable,       // processes counted that cgroup residency does not prove the attempt's
  needs_reclaim,    // provable processes survive and no reclaim was asked for
  reclaimable,      // provable processes survive and a reclaim was asked for
};

// The verdict on a report of `runtime_processes`; `reclaim_processes` is
// whether the caller was explicitly allowed to end provable processes.
AttemptProcesses attempt_processes(const json& report, bool reclaim_processes);

// The report's `count` when it is a non-negative integer.
std::optional<std::uint64_t> process_count(const json& report);

}  // namespace zandrel::containment
