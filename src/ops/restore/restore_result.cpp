/*
 * Builds the answer a host gives for a restore claim that has been verified. restored_result
 * republishes the claim's outcome, parses the stored outcome, handoff and detail, then inspects
 * the container under the run's name. It combines these with the restore unit's state into one
 * JSON document. conmon_cgroup contributes the monitor's cgroup only after confirming the recorded
 * monitor PID still sits in that container's monitor scope.
 */
#include "common/files.h"
#include "host/paths.h"
#include "host/procfs.h"
#include "host/systemd.h"
#include "ops/restore/destination_assessment.h"
#include "ops/restore/outcome.h"
#include "ops/restore/restore.h"
#include "ops/restore/restore_steps.h"
#include "store/stored_json.h"

namespace zandrel::restore {
namespace {

constexpr const char* kOwnership =
    "this verified migration_restore binds the universe UUID to the restored container ID in this host's journal";

// The cgroup of the restored container's monitor, reported only while the
// recorded monitor PID still lives in that container's monitor scope: a PID
// Podman remembers may since belong to another process.
json conmon_cgroup(const json& doc, const std::string& container_id) {
  const json* state = member(doc, "State");
  const json* pid = state ? member(*state, "ConmonPid") : nullptr;
  // The PID must be a positive integer that fits pid_t; a missing State, a non-integer, zero, a
  // negative value or anything above INT32_MAX yields null.
  if (!pid || !pid->is_number_integer() || pid->get<std::int64_t>() <= 0 || pid->get<std::int64_t>() > INT32_MAX)
    return nullptr;
  const auto cgroup = host::live_cgroup(static_cast<pid_t>(pid->get<std::int64_t>()));
  // For container ID abc the only accepted cgroup is /machine.slice/libpod-conmon-abc.scope; an
  // unreadable cgroup or any other path also yields null.
  const std::string expected = "/machine.slice/libpod-conmon-" + container_id + ".scope";
  if (!cgroup || *cgroup != expected) return nullptr;
  return *cgroup;
}

}  // namespace

Result<json> restored_result(const RestoreRun& run, const store::Claim& claim, bool resumed) {
  ZANDREL_ASSIGN(json published, publish_outcome(run.ctx.layout, claim));
  ZANDREL_ASSIGN(json outcome, parse_json(claim.outcome.value_or("")));
  ZANDREL_ASSIGN(json handoff, parse_json(claim.handoff));
  const json detail = store::stored_json(claim.detail);

  ZANDREL_ASSIGN(std::optional<json> doc, run.ctx.podman.inspect(run.container_name));
  // Stays null unless the container found under the run's name has exactly the ID the claim
  // recorded, so a claim without a container ID, or a container replaced since, reports no cgroup.
  json monitor_cgroup = nullptr;
  if (doc && !doc->is_null() && claim.container_id && string_member(*doc, "Id") == claim.container_id)
    monitor_cgroup = conmon_cgroup(*doc, *claim.container_id);

  const std::string unit = restore_unit(claim.operation_id);
  // Optional facts come from the stored detail, outcome and handoff through member_or_null, so an
  // absent key shows as null instead of failing the answer; finished is true once the restore unit
  // is no longer busy.
  return json{{"status", "verified"},
              {"operation", "migration_restore"},
              {"universe_uuid", claim.universe_uuid},
              {"authorization_id", claim.authorization_id},
              {"handoff_sha256", claim.handoff_sha256},
              {"source_host_uuid", claim.source_host_uuid},
              {"source_container_id", claim.source_container_id},
              {"container_id", claim.container_id ? json(*claim.container_id) : json(nullptr)},
              {"image_id", claim.image_id},
              {"restored_observed", member_or_null(outcome, "destination_observation")},
              {"outcome", {{"result", "restored"}, {"file", published["file"]}, {"sha256", published["sha256"]}}},
              {"restore_log",
               {{"file", join_path(run.dir, kRestoreLogFile)},
                {"sha256", member_or_null(detail, "restore_log_sha256")},
                {"runtime_git_id", host::kRuntimeGitId}}},
              {"restore_scope", {{"unit", unit}, {"finished", !host::unit_busy(unit)}}},
              {"conmon_cgroup", monitor_cgroup},
              {"prevention", member_or_null(detail, "prevention")},
              {"artifact_directory", run.dir},
              {"archive", member_or_null(handoff, "archive")},
              {"reservation_history_archived", member_or_null(detail, "reservation_history_archived")},
              {"finalized_after_interruption", resumed},
              {"ownership", kOwnership},
              {"scope", kRestoreScope}};
}

}  // namespace zandrel::restore
