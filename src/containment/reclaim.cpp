/*
 * Signals the processes that a reclaim report names, and builds the proof that they and the
 * container's cgroups are gone. reclaim takes a runtime_processes report and passes each view to
 * signal_candidate only when the report authorizes it. It counts the records with signal_metrics,
 * polls both cgroup scopes until a deadline, then reports again. signal_candidate opens a pidfd
 * first and re-reads the identity through /proc while it is open, recording every check before it
 * decides. signal_metrics classifies records through outcome_of, which also reads records that
 * lack signal_outcome.
 */
#include "containment/reclaim.h"

#include "common/files.h"
#include "common/pidfd.h"
#include "containment/runtime_processes.h"
#include "host/cgroupfs.h"
#include "host/procfs.h"

#include <signal.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <thread>

namespace zandrel::containment {
namespace {

// The results of a signal record, one per outcome.
constexpr const char* kNoValidPid = "signal refused: the candidate has no valid PID";
// Each text pairs with one decision and signal_outcome in signal_candidate. Counting later reads
// signal_outcome, not these texts.
constexpr const char* kGoneBeforeOpen = "the process was already gone before pidfd_open";
constexpr const char* kOpenFailed = "signal refused: pidfd_open is unavailable or failed: ";
constexpr const char* kIdentityUnreadable =
    "signal refused: the process identity could not be re-read after pidfd_open";
constexpr const char* kNoLongerMember =
    "signal refused: the pidfd-bound process is no longer in a cgroup of the claimed container";
constexpr const char* kStartedBeforeClaim = "signal refused: the pidfd-bound process started before the claim";
constexpr const char* kDelivered = "signal delivered through pidfd";
constexpr const char* kGoneBeforeDelivery = "the pidfd-bound process exited before signal delivery";
constexpr const char* kSignalFailed = "pidfd_send_signal failed: ";

// Why a proof is not complete, in the order they are considered.
constexpr const char* kNothingAuthorized =
    "no cgroup of the claimed container existed, so nothing could be proven to belong to this attempt and nothing "
    "was signalled";
constexpr const char* kFailedClosed =
    "one or more pidfd opens, identity rechecks, or pidfd signal attempts failed closed";
constexpr const char* kSurvivorOrNewcomer =
    "a process of the claimed container survived the signal, or a new one appeared";
constexpr const char* kCgroupStayed = "a cgroup of the claimed container did not disappear within the bounded wait";

// A candidate's identity, read through /proc/<pid> while its pidfd is open.
// Should the process have exited and its PID been taken meanwhile, these are
// the newcomer's facts; the signal then fails on the pidfd with ESRCH
// instead of reaching the newcomer.
struct LiveIdentity {
  // A field is empty when its read failed. A missing start_epoch refuses the signal; a missing
  // cgroup refuses it as not a member.
  std::optional<std::string> cgroup;
  std::optional<std::uint64_t> start_epoch;
  std::optional<std::string> comm;
};

LiveIdentity live_identity(pid_t pid) {
  return LiveIdentity{live_cgroup(pid), host::start_epoch(pid), read_trimmed(host::proc_file(pid, "comm"))};
}

template <class T>
json value_or_null(const std::optional<T>& value) {
  // Keeps a failed read visible in the record as null.
  return value ? json(*value) : json(nullptr);
}

// The view's PID when it is an integer a process can have, else 0.
pid_t candidate_pid(const json& view) {
  const json* pid = member(view, "pid");
  if (!pid || !pid->is_number_integer()) return 0;
  constexpr auto highest = std::numeric_limits<pid_t>::max();
  // A parsed non-negative integer may be held as unsigned, so both forms are range-checked. E.g.
  // 2147483648 exceeds the pid_t maximum and -1 is negative; both map to 0, as do a float, a
  // string and a missing pid.
  if (pid->is_number_unsigned()) {
    const auto value = pid->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(highest) ? static_cast<pid_t>(value) : 0;
  }
  const auto value = pid->get<std::int64_t>();
  return value >= 0 && value <= highest ? static_cast<pid_t>(value) : 0;
}

// Sets the three closing fields and returns the record, so each exit of signal_candidate is one
// return.
json& decided(json& record, const char* decision, const char* outcome, std::string result) {
  record["decision"] = decision;
  record["signal_outcome"] = outcome;
  record["result"] = std::move(result);
  return record;
}

enum class Outcome { delivered, already_gone, refused };

// Any outcome text other than the two recognised ones counts as refused.
Outcome outcome_of(const json& record) {
  if (auto outcome = string_member(record, "signal_outcome")) {
    if (*outcome == "delivered") return Outcome::delivered;
    if (*outcome == "already_gone") return Outcome::already_gone;
    return Outcome::refused;
  }
  // Records written before signal_outcome existed said what the kill call
  // answered in their result.
  const auto decision = string_member(record, "decision");
  const auto result = string_member(record, "result");
  // In the old form, only a sigkill decision with exactly "signal sent" is delivered; a trailing
  // space or any other text is refused.
  if (decision == "sigkill" && result == "signal sent") return Outcome::delivered;
  if (decision == "sigkill" && result && result->find("No such process") != std::string::npos)
    return Outcome::already_gone;
  return Outcome::refused;
}

// Whether both cgroups were seen absent within the bounded wait. An
// unreadable cgroup is not a gone one.
bool cgroups_disappear(const std::string& container_id) {
  const auto deadline = std::chrono::steady_clock::now() + kDisappearanceWait;
  for (;;) {
    // The monitor scope is read only once the container scope reads as absent. An unreadable or
    // present scope keeps polling.
    auto container = host::scope_members(host::container_scope(container_id));
    if (container && !*container) {
      auto monitor = host::scope_members(host::monitor_scope(container_id));
      if (monitor && !*monitor) return true;
    }
    // The deadline is checked after each look, so one read always happens.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kDisappearancePoll);
  }
}

}  // namespace

json signal_metrics(const json& records) {
  std::uint64_t candidates = 0, attempts = 0, delivered = 0, gone = 0, refused = 0;
  if (records.is_array()) {
    for (const json& record : records) {
      // Every element counts as a candidate, even one that is not an object.
      ++candidates;
      // Either a true signal_attempted or a sigkill decision alone makes an attempt.
      if (is_true(record, "signal_attempted") || string_member(record, "decision") == "sigkill") ++attempts;
      switch (outcome_of(record)) {
        case Outcome::delivered:
          ++delivered;
          break;
        case Outcome::already_gone:
          ++gone;
          break;
        case Outcome::refused:
          ++refused;
          break;
      }
    }
  }
  // processes_signalled repeats signals_delivered. A non-array gives all zeros.
  return json{{"signal_candidates", candidates},  {"signal_attempts", attempts},    {"signals_delivered", delivered},
              {"processes_signalled", delivered}, {"processes_already_gone", gone}, {"signals_refused", refused}};
}

json signal_candidate(const json& process_view, const std::string& container_id, std::int64_t claim_created_at) {
  const pid_t pid = candidate_pid(process_view);
  json record{{"pid", pid},
              {"comm", member_or_null(process_view, "comm")},
              {"cgroup_at_signal", nullptr},
              {"start_epoch_at_signal", nullptr},
              {"member_of_claimed_cgroup", false},
              {"started_at_or_after_claim", false},
              {"pidfd_opened", false},
              {"signal_transport", "pidfd_send_signal"},
              {"numeric_pid_fallback", false},
              {"signal_attempted", false}};
  if (pid == 0) return decided(record, "refused", "refused", kNoValidPid);

  // The pidfd comes first: from here on the PID can name no other process
  // than the one the descriptor holds.
  Fd pidfd(open_pidfd(pid));
  if (!pidfd.valid()) {
    const int err = errno;
    // ESRCH at open means the PID names no process. It is counted already_gone, not refused, and
    // signal_attempted stays false.
    if (err == ESRCH) return decided(record, "skipped", "already_gone", kGoneBeforeOpen);
    return decided(record, "refused", "refused", kOpenFailed + os_error_text(err));
  }
  record["pidfd_opened"] = true;

  // Read after the open, so these facts concern the process the pidfd holds, or a newcomer the
  // signal cannot reach.
  const LiveIdentity live = live_identity(pid);
  const bool member = live.cgroup && member_of_claimed_cgroup(*live.cgroup, container_id);
  const bool fresh = live.start_epoch && started_at_or_after(*live.start_epoch, claim_created_at);
  record["comm"] = value_or_null(live.comm);
  record["cgroup_at_signal"] = value_or_null(live.cgroup);
  record["start_epoch_at_signal"] = value_or_null(live.start_epoch);
  record["member_of_claimed_cgroup"] = member;
  record["started_at_or_after_claim"] = fresh;
  // Refusals are checked in this order: unreadable start time, then not a member, then started
  // before the claim.
  if (!live.start_epoch) return decided(record, "refused", "refused", kIdentityUnreadable);
  if (!member) return decided(record, "refused", "refused", kNoLongerMember);
  if (!fresh) return decided(record, "refused", "refused", kStartedBeforeClaim);

  // Set before the send, so a failed send still counts as an attempt.
  record["signal_attempted"] = true;
  if (signal_pidfd(pidfd.get(), SIGKILL) == 0) return decided(record, "sigkill", "delivered", kDelivered);
  const int err = errno;
  if (err == ESRCH) return decided(record, "sigkill", "already_gone", kGoneBeforeDelivery);
  return decided(record, "sigkill", "refused", kSignalFailed + os_error_text(err));
}

json reclaim(const std::string& container_id, std::int64_t claim_created_at) {
  json before = runtime_processes(container_id, claim_created_at);
  // Only a literal true authorizes; anything else leaves signalled empty.
  const bool authorized = before["authorizes_reclaim"] == true;

  json signalled = json::array();
  if (authorized && before["processes"].is_array())
    for (const json& view : before["processes"])
      signalled.push_back(signal_candidate(view, container_id, claim_created_at));
  json metrics = signal_metrics(signalled);

  // An invalid ID names no cgroup that could be watched: no path is built
  // from it, and its cgroups are not seen to go.
  const auto wait_started = std::chrono::steady_clock::now();
  // The && short-circuits, so an invalid ID skips the wait and waited_seconds stays near zero.
  const bool gone = valid_container_id(container_id) && cgroups_disappear(container_id);
  const double waited_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wait_started).count();

  json after = runtime_processes(container_id, claim_created_at);
  // A second report without a process list counts as zero survivors.
  const std::size_t surviving = after["processes"].is_array() ? after["processes"].size() : 0;
  const bool no_refusals = metrics["signals_refused"] == 0;
  const bool complete = gone && after["known"] == true && surviving == 0 && after["cgroups_known_absent"] == true &&
                        authorized && no_refusals;

  json reason = nullptr;
  // The first failing condition names the reason: not authorized, then any refusal, then whether
  // the cgroups went. E.g. authorized, no refusals, cgroups gone but one survivor gives
  // kSurvivorOrNewcomer.
  if (!complete) {
    if (!authorized)
      reason = kNothingAuthorized;
    else if (!no_refusals)
      reason = kFailedClosed;
    else if (gone)
      reason = kSurvivorOrNewcomer;
    else
      reason = kCgroupStayed;
  }

  // The proof starts from the counts, so they sit at its top level beside the reports and records.
  json proof = std::move(metrics);
  proof["requested"] = true;
  proof["before"] = std::move(before);
  proof["signalled"] = std::move(signalled);
  proof["waited_seconds"] = waited_seconds;
  proof["cgroups_gone"] = gone;
  proof["after"] = std::move(after);
  proof["surviving_processes"] = surviving;
  proof["complete"] = complete;
  proof["incomplete_reason"] = std::move(reason);
  return proof;
}

}  // namespace zandrel::containment
