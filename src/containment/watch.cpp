/*
 * Watches one restore attempt's use of the graph root's free space. Bound::make checks that the
 * unit, the container name and the attempt number all belong to one operation, and records the
 * libpod cgroups that already exist. Watch::start takes the free space before the command starts.
 * Each Watch::step first tries to attest which container belongs to the attempt. At most once per
 * kSampleInterval it also samples free space, and it calls halt when the attempt overruns its
 * allowance, crosses the floor, or cannot be measured. stop freezes the attested container, if
 * there is one, before stopping the unit; view reports everything, and confirm_or_thaw later keeps
 * or undoes that freeze.
 */
#include "containment/watch.h"

#include "common/text.h"
#include "host/cgroupfs.h"
#include "host/commands.h"
#include "host/df.h"
#include "host/procfs.h"
#include "host/scope.h"

#include <algorithm>
#include <cmath>

namespace zandrel::containment {
namespace {

// Messages that attest records through note_attestation on each step where attestation fails; a
// message repeated on consecutive steps is kept once.
constexpr const char* kNoFreshCgroup = "no fresh libpod cgroup is available for operation attestation";
constexpr const char* kAmbiguous = "more than one fresh libpod cgroup makes the restore identity ambiguous";
// A prefix: the host error text is appended, so each different read error becomes its own entry.
constexpr const char* kUnreadable = "the restore operation attestation could not be read: ";
constexpr const char* kInvalidCandidate = "the restore candidate has no valid immutable container ID";
constexpr const char* kNotAttested =
    "the candidate conmon does not attest this restore operation, authority, universe, name, and image";

// Removes every leading "sha256:", not only the first: "sha256:sha256:ab" gives "ab", and an ID
// without the prefix comes back unchanged.
std::string strip_sha256(std::string_view id) {
  while (starts_with(id, "sha256:")) id.remove_prefix(7);
  return std::string(id);
}

// Seconds rounded to two decimals, half away from zero.
double rounded(double seconds) { return std::round(seconds * 100) / 100; }

// Whether one member process of the candidate's monitor cgroup proves it was
// started for this attempt; an error when its facts cannot be read.
Result<bool> member_attests(const Bound& bound, const host::Member& member, const std::string& candidate) {
  // A member whose start time cannot be read, or that started before the attempt began, does not
  // attest; this is a plain false, not an error.
  const auto started = host::start_epoch(member.pid);
  if (!started || static_cast<std::int64_t>(*started) < bound.attempt_started_at) return false;
  // Each ZANDREL_RESTORE_* pair must be in the member's environment, checked in environment()
  // order. The first missing pair gives false, and a failed read returns its error.
  for (const auto& [name, value] : bound.environment()) {
    ZANDREL_ASSIGN(bool has, host::environment_has(member.pid, name, value));
    if (!has) return false;
  }
  // The candidate ID is looked for under -c/--cid and then the container name under -n/--name. The
  // name check's result, error included, is returned as it is.
  ZANDREL_ASSIGN(bool cid, host::command_has_pair(member.pid, "-c", "--cid", candidate));
  if (!cid) return false;
  return host::command_has_pair(member.pid, "-n", "--name", bound.container_name);
}

}  // namespace

// Checks in a fixed order and returns the first failure: unit, then universe and name, then
// attempt, then immutable ID.
Result<Bound> Bound::make(std::string graph_root, std::uint64_t required_bytes, std::string unit,
                          std::string container_name, std::string universe_uuid, std::string operation_id,
                          std::int64_t attempt, std::string authority_id, std::string image_id,
                          std::int64_t attempt_started_at, std::optional<std::string> immutable_container_id) {
  // The unit must be this operation's restore scope or its local-restore scope. For operation
  // "restore-1" the tests accept "zandrel-restore-restore-1.scope" and
  // "zandrel-restore-local-restore-1.scope", and reject the scope of "restore-2".
  const std::string restore_unit = host::kRestoreUnitPrefix + operation_id + host::kScopeSuffix;
  const std::string local_unit = host::kRestoreLocalUnitPrefix + operation_id + host::kScopeSuffix;
  if (unit != restore_unit && unit != local_unit)
    return error("restore watchdog unit is not bound to its operation ID");
  // The name must be exactly "zandrel-" followed by the UUID, so "zandrel-other" fails.
  if (!is_uuid_text(universe_uuid) || container_name != "zandrel-" + universe_uuid)
    return error("restore watchdog name is not bound to its universe UUID");
  // Attempt numbers start at 1; 0 and negatives are refused.
  if (attempt < 1) return error("restore watchdog operation-attempt ID is invalid");
  // An immutable ID, when given, must be 64 lowercase hex characters; 64 'A's are refused.
  if (immutable_container_id && !is_lower_hex(*immutable_container_id, 64))
    return error("restore watchdog immutable container ID is invalid");
  Bound b;
  b.graph_root = std::move(graph_root);
  b.unit = std::move(unit);
  b.container_name = std::move(container_name);
  b.universe_uuid = std::move(universe_uuid);
  b.operation_id = std::move(operation_id);
  b.authority_id = std::move(authority_id);
  // Kept in bare form so that environment() and attestation compare against the same text.
  b.image_id = strip_sha256(image_id);
  b.immutable_container_id = std::move(immutable_container_id);
  // The budget never drops below kAllowanceFloorBytes: a required 104857600 becomes 268435456,
  // while 268435457 is kept.
  b.allowance_bytes = std::max(required_bytes, kAllowanceFloorBytes);
  // attest treats only IDs missing from this snapshot as fresh. The Bound therefore has to be made
  // before the restore command creates its container, or that container counts as preexisting.
  b.preexisting = host::libpod_ids();
  b.attempt = attempt;
  b.attempt_started_at = attempt_started_at;
  return b;
}

// The attempt becomes decimal text (3 gives "3"). The order here is the order in which
// member_attests checks the pairs.
std::vector<std::pair<std::string, std::string>> Bound::environment() const {
  return {{kEnvOperationId, operation_id},   {kEnvAttemptId, std::to_string(attempt)}, {kEnvAuthorityId, authority_id},
          {kEnvUniverseUuid, universe_uuid}, {kEnvContainerName, container_name},      {kEnvImageId, image_id}};
}

// When free space cannot be measured, no Watch is made. The baseline also seeds the minimum, so a
// watch that never samples reports the starting free space as its minimum.
Result<Watch> Watch::start(const Bound& bound) {
  ZANDREL_ASSIGN(std::uint64_t free, host::available_bytes(bound.graph_root));
  Watch w;
  w.free_bytes_before_ = free;
  w.minimum_free_bytes_ = free;
  w.allowance_bytes_ = bound.allowance_bytes;
  return w;
}

// Appends only when the message differs from the last one. A failure repeated on every step is
// kept once, while messages that alternate are each recorded again.
void Watch::note_attestation(const std::string& message) {
  if (attestation_errors_.empty() || attestation_errors_.back() != message) attestation_errors_.push_back(message);
}

// Rescans on every call, so fresh_cgroups_ holds the latest scan, which view reports. A given
// immutable ID becomes the candidate whatever the scan shows; otherwise exactly one fresh cgroup
// is needed.
void Watch::attest(const Bound& bound) {
  fresh_cgroups_.clear();
  for (const std::string& id : host::libpod_ids())
    if (!bound.preexisting.count(id)) fresh_cgroups_.push_back(id);

  std::string candidate;
  if (bound.immutable_container_id) {
    candidate = *bound.immutable_container_id;
  } else if (fresh_cgroups_.empty()) {
    return note_attestation(kNoFreshCgroup);
  } else if (fresh_cgroups_.size() > 1) {
    return note_attestation(kAmbiguous);
  } else {
    candidate = fresh_cgroups_.front();
  }
  // Also applies to a cgroup found by the scan, since only a given immutable ID was checked by
  // make.
  if (!is_lower_hex(candidate, 64)) return note_attestation(kInvalidCandidate);

  // A read error is recorded and attestation runs again on the next step. When the result holds no
  // members, the loop is skipped and the candidate is reported as not attested.
  auto members = host::scope_members(host::monitor_scope(candidate));
  if (!members) return note_attestation(kUnreadable + members.error().message);
  if (*members)
    for (const host::Member& member : **members) {
      // The first member that attests settles the question. A read error on any member ends this
      // round before later members are tried.
      auto attests = member_attests(bound, member, candidate);
      if (!attests) return note_attestation(kUnreadable + attests.error().message);
      if (*attests) {
        // Once this is set, step no longer calls attest, and stop freezes this container.
        attempt_container_id_ = candidate;
        return;
      }
    }
  note_attestation(kNotAttested);
}

// Always returns true, so step can return it directly as "this step stopped the attempt".
bool Watch::halt(const std::string& reason, const std::string& unit) {
  stop_reason_ = reason;
  stop(unit);
  return true;
}

// Once a stop reason exists, every later step does nothing and returns false, so step reaches stop
// at most once. Attestation runs on each step until it succeeds, including steps that take no
// sample.
bool Watch::step(const Bound& bound, double elapsed_seconds) {
  if (stop_reason_) return false;
  if (!attempt_container_id_) attest(bound);
  // last_sample_at_ starts at -1, so a first step at 0 samples (0 minus -1 is 1). After that,
  // steps at 0.4 and 0.9 are skipped and a step at 1.0 samples.
  if (elapsed_seconds - last_sample_at_ < kSampleInterval) return false;
  last_sample_at_ = elapsed_seconds;

  // For example, 1.23456 seconds is recorded as 1.23.
  const double t = rounded(elapsed_seconds);
  auto free = host::available_bytes(bound.graph_root);
  // A failed measurement is kept as an unknown sample and an error, and it stops the attempt at
  // once.
  if (!free) {
    samples_.push_back(json{{"t", t}, {"known", false}, {"error", free.error().message}});
    measurement_errors_.push_back(free.error().message);
    return halt(
        "free space on " + bound.graph_root + " became unknown while the restore was running: " + free.error().message,
        bound.unit);
  }
  // Consumption is measured against the baseline and floored at zero, so free space that rises
  // above the baseline counts as 0 rather than wrapping around.
  const std::uint64_t consumed = *free < free_bytes_before_ ? free_bytes_before_ - *free : 0;
  minimum_free_bytes_ = std::min(minimum_free_bytes_, *free);
  maximum_consumed_bytes_ = std::max(maximum_consumed_bytes_, consumed);
  samples_.push_back(json{{"t", t}, {"free", *free}, {"consumed", consumed}});
  // Only the newest kMaxSamples are kept; pushing the 241st drops the oldest.
  if (samples_.size() > kMaxSamples) samples_.erase(samples_.begin());

  // The overrun is checked before the floor, so when both hold, the reason names the overrun. The
  // test is strictly greater, so consuming exactly the allowance goes on.
  if (consumed > bound.allowance_bytes)
    return halt("the attempt consumed " + std::to_string(consumed) + " bytes on " + bound.graph_root +
                    ", more than the " + std::to_string(bound.allowance_bytes) + " bytes its preflight required for it",
                bound.unit);
  // Strictly below: exactly kFreeFloorBytes free does not stop the attempt.
  if (*free < kFreeFloorBytes)
    return halt(std::to_string(*free) + " bytes left on " + bound.graph_root + ", below the " +
                    std::to_string(kFreeFloorBytes) + " byte floor a restore attempt may not cross",
                bound.unit);
  return false;
}

// Without an attested container nothing is frozen and both freeze flags stay false; the unit is
// stopped either way.
void Watch::stop(const std::string& unit) {
  if (attempt_container_id_) {
    auto outcome = host::set_freeze(*attempt_container_id_, true);
    // frozen is set only on a confirmed freeze; requested is also set on an unconfirmed one; an
    // error leaves both false.
    container_cgroup_frozen_ = outcome && *outcome == host::Freeze::confirmed;
    container_cgroup_freeze_requested_ =
        outcome && (*outcome == host::Freeze::confirmed || *outcome == host::Freeze::unconfirmed);
  }
  // Ends the restore command; the frozen container keeps its state for the
  // operator or the abort.
  transient_scope_stopped_ = host::stop_unit(unit);
}

// Reads free space once more on each call, so two calls can differ in free_bytes_after.
// measurement_known is true only when no sample failed and this last reading succeeded.
json Watch::view(const Bound& bound) const {
  const json final_observation = host::space_observation(host::available_bytes(bound.graph_root));
  const bool final_known = final_observation["known"].get<bool>();
  return json{{"watched", true},
              {"graph_root", bound.graph_root},
              {"allowance_bytes", allowance_bytes_},
              {"free_floor_bytes", kFreeFloorBytes},
              {"free_bytes_before", free_bytes_before_},
              {"free_bytes_after", final_observation["available_bytes"]},
              {"measurement_known", measurement_errors_.empty() && final_known},
              {"measurement_errors", measurement_errors_},
              {"final_space_observation", final_observation},
              {"minimum_free_bytes", minimum_free_bytes_},
              {"maximum_consumed_bytes", maximum_consumed_bytes_},
              {"attempt_container_id", attempt_container_id_ ? json(*attempt_container_id_) : json(nullptr)},
              {"ambiguous_container_cgroups", fresh_cgroups_},
              {"binding",
               {{"expected_name", bound.container_name},
                {"universe_uuid", bound.universe_uuid},
                {"operation_id", bound.operation_id},
                {"authority_id", bound.authority_id},
                {"operation_attempt_id", bound.attempt},
                {"attempt_started_at", bound.attempt_started_at},
                {"expected_image_id", bound.image_id},
                {"expected_immutable_container_id",
                 bound.immutable_container_id ? json(*bound.immutable_container_id) : json(nullptr)},
                {"errors", attestation_errors_},
                {"global_new_cgroups_are_diagnostic_only", true}}},
              {"stopped", stop_reason_.has_value()},
              {"reason", stop_reason_ ? json(*stop_reason_) : json(nullptr)},
              {"container_cgroup_frozen", container_cgroup_frozen_},
              {"container_cgroup_freeze_requested", container_cgroup_freeze_requested_},
              {"container_cgroup_freeze_unconfirmed", container_cgroup_freeze_requested_ && !container_cgroup_frozen_},
              {"transient_scope_stopped", transient_scope_stopped_},
              {"samples", samples_}};
}

// Does nothing unless the view names an attested container and reports a requested or confirmed
// freeze. A missing or non-boolean flag counts as false.
void confirm_or_thaw(json& view, const std::optional<std::string>& verified_container_id) {
  const auto attested = string_member(view, "attempt_container_id");
  const auto flag = [&view](const char* key) {
    const json* v = member(view, key);
    return v && v->is_boolean() && v->get<bool>();
  };
  if (!attested || !(flag("container_cgroup_freeze_requested") || flag("container_cgroup_frozen"))) return;
  // The verified container is the frozen one, so the freeze stays and its current state is
  // reported.
  if (verified_container_id && *verified_container_id == *attested) {
    view["freeze_confirmed_by_observation"] = true;
    view["container_cgroup_frozen_now"] = host::frozen(*attested);
    return;
  }
  // Any other case, including no verified ID at all, thaws the container.
  // thawed_after_misattribution is true only when the thaw is confirmed.
  view["freeze_confirmed_by_observation"] = false;
  auto thawed = host::set_freeze(*attested, false);
  view["thawed_after_misattribution"] = thawed && *thawed == host::Freeze::confirmed;
}

}  // namespace zandrel::containment
