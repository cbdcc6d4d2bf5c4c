#pragma once
// Ending the processes a failed restore attempt left in its container's two
// cgroups, and proving that they are gone. A candidate is signalled only
// through a pidfd, and only after its membership and start time were read
// again with that pidfd open: a PID reused by an unrelated process can never
// receive the SIGKILL. Nothing is signalled by numeric PID and nothing is
// removed; every failure ends up inside the proof.

#include "common/json.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace zandrel::containment {

// How long the cgroups are given to disappear after the signals, and how
// often they are looked at.
inline constexpr std::chrono::seconds kDisappearanceWait{30};
inline constexpr std::chrono::milliseconds kDisappearancePoll{200};

// The counts of a list of signal records: signal_candidates,
// signal_attempts, signals_delivered, processes_signalled,
// processes_already_gone, signals_refused. Records written before
// signal_outcome existed are classified by their decision and result.
json signal_metrics(const json& records);

// Handles one process view of a report: pidfd_open, the identity read again
// through /proc while the pidfd pins the process, then SIGKILL through the
// pidfd when it is still a member started at or after the claim. Returns
// the signal record.
json signal_candidate(const json& process_view, const std::string& container_id, std::int64_t claim_created_at);

// Reports, signals every candidate when the report authorizes it, waits for
// both cgroups to disappear and reports again: the proof. Never an error.
json reclaim(const std::string& container_id, std::int64_t claim_created_at);

}  // namespace zandrel::containment
