#pragma once
// The restore space watch. A restore can write far more into the Podman
// graph root than its archive suggests, and a full graph root takes every
// container of the host down with it. While a restore command runs, the
// watch samples the graph root's free space; when the attempt consumes more
// than its budget, or the free space falls below the floor, it freezes the
// attempt's container cgroup (nothing is ended) and stops the attempt's
// transient scope. It freezes only a container whose monitor proves,
// through the environment and command line it inherited, that it was
// started for this very attempt. It never signals or removes anything.

#include "common/json.h"
#include "common/result.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::containment {

// What the watch promises, in the daemon's own words.
inline constexpr const char* kRestoreBoundContract =
    "a restore attempt is watched while it runs: if it consumes more of the Podman graph root than its own preflight "
    "required, or that filesystem falls below the floor, its container cgroup is frozen (nothing is ended) and the "
    "transient scope is stopped";

// The least budget an attempt is given, and the free space no attempt may
// take the graph root below.
inline constexpr std::uint64_t kAllowanceFloorBytes = 268435456;
inline constexpr std::uint64_t kFreeFloorBytes = 1073741824;
// Samples kept at most; at most one sample per second.
inline constexpr std::size_t kMaxSamples = 240;
inline constexpr double kSampleInterval = 1.0;

// The environment the scoped restore command carries, inherited by the
// container's monitor: the attempt's identity.
inline constexpr const char* kEnvOperationId = "ZANDREL_RESTORE_OPERATION_ID";
inline constexpr const char* kEnvAttemptId = "ZANDREL_RESTORE_ATTEMPT_ID";
inline constexpr const char* kEnvAuthorityId = "ZANDREL_RESTORE_AUTHORITY_ID";
inline constexpr const char* kEnvUniverseUuid = "ZANDREL_RESTORE_UNIVERSE_UUID";
inline constexpr const char* kEnvContainerName = "ZANDREL_RESTORE_CONTAINER_NAME";
inline constexpr const char* kEnvImageId = "ZANDREL_RESTORE_IMAGE_ID";

// The identity and budget of one restore attempt.
struct Bound {
  std::string graph_root;
  std::string unit;
  std::string container_name;
  std::string universe_uuid;
  std::string operation_id;
  std::string authority_id;
  std::string image_id;  // without "sha256:"
  std::optional<std::string> immutable_container_id;
  std::uint64_t allowance_bytes = 0;
  std::set<std::string> preexisting;  // container IDs with a libpod cgroup when bound
  std::int64_t attempt = 0;
  std::int64_t attempt_started_at = 0;  // no process of the attempt started before

  // Checks the binding and snapshots the libpod cgroups that already exist.
  static Result<Bound> make(std::string graph_root, std::uint64_t required_bytes, std::string unit,
                            std::string container_name, std::string universe_uuid, std::string operation_id,
                            std::int64_t attempt, std::string authority_id, std::string image_id,
                            std::int64_t attempt_started_at, std::optional<std::string> immutable_container_id);

  // The ZANDREL_RESTORE_* pairs, in the order attestation checks them.
  std::vector<std::pair<std::string, std::string>> environment() const;
};

class Watch {
 public:
  // Observes the graph root's free space before the command starts; an
  // error means the command must not start.
  static Result<Watch> start(const Bound& bound);

  // One step while the command runs: attestation until it succeeds, and a
  // space sample at most once a second. True when this step stopped the
  // attempt (overrun, floor, or a space measurement that failed).
  bool step(const Bound& bound, double elapsed_seconds);
  // Freezes the attested container (if any) and stops the scope.
  void stop(const std::string& unit);
  // What the watch saw, with one last space observation.
  json view(const Bound& bound) const;

  const std::optional<std::string>& attempt_container_id() const { return attempt_container_id_; }
  const std::optional<std::string>& stop_reason() const { return stop_reason_; }

 private:
  void attest(const Bound& bound);
  void note_attestation(const std::string& message);
  bool halt(const std::string& reason, const std::string& unit);

  std::vector<std::string> fresh_cgroups_;
  std::vector<std::string> attestation_errors_;
  json samples_ = json::array();
  std::vector<std::string> measurement_errors_;
  std::optional<std::string> attempt_container_id_;
  std::optional<std::string> stop_reason_;
  std::uint64_t free_bytes_before_ = 0;
  std::uint64_t minimum_free_bytes_ = 0;
  std::uint64_t maximum_consumed_bytes_ = 0;
  std::uint64_t allowance_bytes_ = 0;
  double last_sample_at_ = -1.0;
  bool container_cgroup_frozen_ = false;
  bool container_cgroup_freeze_requested_ = false;
  bool transient_scope_stopped_ = false;
};

// After the outcome is known: keeps a freeze of the container that was
// verified as the attempt's, and undoes one that turned out to belong to
// another container.
void confirm_or_thaw(json& view, const std::optional<std::string>& verified_container_id);

}  // namespace zandrel::containment
