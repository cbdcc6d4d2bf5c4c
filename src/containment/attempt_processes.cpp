#include "containment/attempt_processes.h"

namespace zandrel::containment {

std::optional<std::uint64_t> process_count(const json& report) {
  const json* count = member(report, "count");
  return count ? json_u64(*count) : std::nullopt;
}

AttemptProcesses attempt_processes(const json& report, bool reclaim_processes) {
  const json* known = member(report, "known");
  if (!known || *known != true) return AttemptProcesses::unknown;
  const auto count = process_count(report);
  if (!count) return AttemptProcesses::invalid_count;
  const json* authorizes = member(report, "authorizes_reclaim");
  if (!authorizes || !authorizes->is_boolean()) return AttemptProcesses::invalid_verdict;
  if (*count == 0) return AttemptProcesses::clear;
  // Found by command line only: nothing proves they belong to the attempt,
  // so they can be neither ended nor left behind a removal.
  if (!authorizes->get<bool>()) return AttemptProcesses::unprovable;
  return reclaim_processes ? AttemptProcesses::reclaimable : AttemptProcesses::needs_reclaim;
}

}  // namespace zandrel::containment
