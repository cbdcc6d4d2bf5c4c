/*
 * Decides, after a restore command, whether the container is the restored universe. finalize
 * inspects the container, calls confirm_or_thaw with the container id, and copies Podman's restore
 * log for the launched attempt. It then runs unverified_reason's ordered checks against the claim.
 * The first failing check moves the claim to restore_failed with a failure record and no outcome.
 * If every check passes, the claim moves to restored, and the reservation archive, merge and
 * outcome text are written in one transaction. The timestamp checks compare against
 * claim.created_at, so a container that existed before the claim is not accepted as this
 * restore's.
 */
#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "containment/runtime_processes.h"
#include "containment/watch.h"
#include "host/cgroupfs.h"
#include "host/commands.h"
#include "host/container_state.h"
#include "host/labels.h"
#include "host/sha256.h"
#include "host/systemd.h"
#include "ops/restore/outcome.h"
#include "ops/restore/restore.h"
#include "ops/restore/restore_steps.h"
#include "store/podman_log.h"
#include "store/private_files.h"
#include "store/reservation.h"

namespace zandrel::restore {
namespace {

// Whether a Podman timestamp is at or after the claim: the container must
// have been made by this claim's attempt, not found standing.
bool at_or_after(const json& doc, const char* key, bool in_state, std::int64_t claimed_at) {
  // With in_state set, the key is read from the container state (RestoredAt); otherwise from the
  // top level (Created).
  const json value = in_state ? host::state_copy(doc, key) : member_or_null(doc, key);
  if (!value.is_string()) return false;
  const auto at = host::epoch(value.get_ref<const std::string&>());
  // A missing, non-string or unparsable timestamp counts as before the claim. For claimed_at 1000,
  // a time of 999 fails and a time of 1000 passes.
  return at && *at >= claimed_at;
}

json host_config(const json& doc, const char* key) {
  const json* config = member(doc, "HostConfig");
  return config ? member_or_null(*config, key) : json(nullptr);
}

// The first check the container fails, in the order an operator would look;
// nullopt when it is the restored universe.
std::optional<std::string> unverified_reason(const std::optional<json>& doc, const RestoreRun& run,
                                             const store::Claim& claim, bool log_preserved, const std::string& log_text,
                                             const json& prevention) {
  // The checks run in a fixed order, and each later check can assume the earlier ones passed,
  // starting with the document being present.
  if (!doc) return "the universe container is absent";
  if (!host::labelled_for(*doc, run.attempt.universe_uuid))
    return "the container does not carry the handoff's universe label";
  // Requires both the "running" status and an active process.
  if (host::status(*doc) != "running" || !host::process_active(*doc))
    return "the container is not running (state " + host::status(*doc) + ")";
  // A running status does not rule out a frozen cgroup, so the freeze is checked separately.
  if (host::frozen(string_member(*doc, "Id").value_or("")))
    return "the container's cgroup is frozen: the universe is suspended, not running";
  if (!is_true(host::state_copy(*doc, "Restored"))) return "Podman does not report the container as restored";
  // Both the creation and the restore must be at or after the claim's created_at.
  if (!at_or_after(*doc, "Created", false, claim.created_at) ||
      !at_or_after(*doc, "RestoredAt", true, claim.created_at))
    return "the container was not created and restored after this claim";
  if (host::bare_image_id(string_member(*doc, "Image").value_or("")) != claim.image_id)
    return "the container image is not the handoff image";
  const json mounts = member_or_null(*doc, "Mounts");
  // NetworkMode must be exactly "none" and Mounts an empty array. A missing Mounts member fails as
  // well.
  if (host_config(*doc, "NetworkMode") != "none" || !mounts.is_array() || !mounts.empty())
    return "the container is not network-disabled and mount-free";
  if (!log_preserved) return "the CRIU restore log is unavailable";
  // Both markers must be present in the log.
  if (log_text.find(host::kRuntimeGitidMarker) == std::string::npos ||
      log_text.find(host::kRestoreFinished) == std::string::npos)
    return "the restore log does not show a successful restore by the qualified private runtime";
  // Applies only when the restore was watched. The resumed path passes watched false and so skips
  // this check.
  if (is_true(member_or_null(prevention, "watched")) && !is_true(member_or_null(prevention, "measurement_known")))
    return "the graph-root prevention measurement became unknown; restore success cannot be verified";
  return std::nullopt;
}

json destination_observation(const json& doc, std::uint64_t observed_at) {
  const auto label = host::container_label(doc, host::kUniverseLabel);
  return json{{"observed_at", observed_at},
              {"universe_container", host::state_view(doc)},
              {"restored", host::state_copy(doc, "Restored")},
              {"restored_at", host::state_copy(doc, "RestoredAt")},
              {"network_mode", host_config(doc, "NetworkMode")},
              {"image_id", member_or_null(doc, "Image")},
              {"universe_label", label ? json(*label) : json(nullptr)}};
}

json optional_int(std::optional<int> value) { return value ? json(*value) : json(nullptr); }

Result<json> verified(const RestoreRun& run, std::int64_t launched_attempt, const store::Claim& claim,
                      std::optional<int> exit_code, bool resumed, const json& prevention, const json& doc,
                      const std::string& log_text) {
  const std::string id = string_member(doc, "Id").value_or("");
  // The log is kept in the operation directory and hashed before the transaction, so the claim can
  // record its sha256.
  ZANDREL_TRY(store::write_private(join_path(run.dir, kRestoreLogFile), log_text));
  ZANDREL_ASSIGN(std::string log_sha256, host::sha256_bytes(log_text));
  // One timestamp is used for verified_at in the detail and for decided_at and observed_at in the
  // outcome.
  const std::uint64_t verified_at = now();
  {
    ZANDREL_ASSIGN(auto tx, db::Transaction::begin(run.ctx.db));
    // This host was once the source of the universe: the reservation of that
    // move is history now that the universe is back.
    ZANDREL_ASSIGN(bool archived, store::archive_reservation(run.ctx.db, run.attempt.universe_uuid, "transferred",
                                                             run.attempt.operation_id));
    ZANDREL_TRY(store::merge_claim(run.ctx.db, claim.authorization_id, "restored", id,
                                   json{{"verified_at", verified_at},
                                        {"verified_attempt", run.attempt.id},
                                        {"launched_attempt", launched_attempt},
                                        {"exit_code", optional_int(exit_code)},
                                        {"reservation_history_archived", archived},
                                        {"restore_log_sha256", log_sha256},
                                        {"prevention", prevention}}));
    // Read back inside the transaction so the outcome text reflects the merged claim.
    ZANDREL_ASSIGN(store::Claim now_claimed,
                   claim_now(run.ctx.db, claim.authorization_id, "Restore claim disappeared"));
    ZANDREL_ASSIGN(std::string text,
                   outcome_text(now_claimed, run.attempt.operation_id, "restored", id,
                                destination_observation(doc, verified_at), static_cast<std::int64_t>(verified_at)));
    ZANDREL_TRY(store::set_outcome(run.ctx.db, claim.authorization_id, text));
    ZANDREL_TRY(tx.commit());
  }
  // Read again after the commit, so restored_result works from the committed claim.
  ZANDREL_ASSIGN(store::Claim restored, claim_now(run.ctx.db, claim.authorization_id, "Restore claim disappeared"));
  return restored_result(run, restored, resumed);
}

Result<json> unverified(const RestoreRun& run, std::int64_t launched_attempt, const store::Claim& claim,
                        std::optional<int> exit_code, const json& prevention, const std::optional<json>& doc,
                        const std::optional<std::string>& preserved_log, const std::string& reason) {
  // Reads the stderr of the attempt that launched the command, which can be an earlier one. If it
  // cannot be read, the tail is taken of an empty string.
  auto stderr_bytes = store::read_bounded(attempt_file(run, "restore-attempt-", launched_attempt, ".stderr"));
  const std::string id = doc ? string_member(*doc, "Id").value_or("") : "";
  const json detail{{"reason", reason},
                    {"attempt", run.attempt.id},
                    {"launched_attempt", launched_attempt},
                    {"exit_code", optional_int(exit_code)},
                    {"observed", doc ? host::state_view(*doc) : json(nullptr)},
                    {"restored", doc ? host::state_copy(*doc, "Restored") : json(nullptr)},
                    {"restore_log_preserved", preserved_log ? json(*preserved_log) : json(nullptr)},
                    {"stderr_tail", store::tail(stderr_bytes ? *stderr_bytes : std::string())},
                    {"restore_scope_finished", !host::unit_busy(restore_unit(run.attempt.operation_id))},
                    {"prevention", prevention},
                    {"container_cgroup_frozen_now", doc ? json(host::frozen(id)) : json(nullptr)},
                    {"runtime_processes", doc ? containment::runtime_processes(id, claim.created_at) : json(nullptr)}};
  // Named after the current attempt, so each retry keeps its own failure record.
  ZANDREL_TRY(
      store::write_private(attempt_file(run, "failure-attempt-", run.attempt.id, ".json"), dump_document(detail)));
  // Only a container this claim can have made is recorded as its own: the
  // abort removes nothing else.
  std::optional<std::string> made_here;
  // Records a container as this claim's own only if it carries the universe label and was created
  // at or after the claim.
  if (doc && host::labelled_for(*doc, run.attempt.universe_uuid) &&
      at_or_after(*doc, "Created", false, claim.created_at))
    made_here = id;
  // No transaction and no outcome: the claim stays held with state restore_failed, and an abort
  // can decide it later.
  ZANDREL_TRY(store::merge_claim(run.ctx.db, claim.authorization_id, "restore_failed", made_here, detail));
  return failure("The restore could not be verified: " + reason +
                     "; the claim is held and no outcome was written. migration_restore_abort removes only a "
                     "non-running container created by this claim.",
                 detail);
}

}  // namespace

Result<json> finalize(const RestoreRun& run, std::int64_t launched_attempt, const store::Claim& claim,
                      std::optional<int> exit_code, bool resumed, json prevention) {
  ZANDREL_ASSIGN(std::optional<json> doc, run.ctx.podman.inspect(run.container_name));
  // A null inspection result is treated the same as an absent container.
  if (doc && doc->is_null()) doc.reset();
  const auto id = doc ? string_member(*doc, "Id") : std::nullopt;
  // Called with the container id, or with nullopt when there is no container, before any check
  // reads the container.
  containment::confirm_or_thaw(prevention, id);

  std::optional<std::string> preserved_log;
  std::string log_text;
  if (doc) {
    const std::string target = attempt_file(run, "restore-attempt-", launched_attempt, ".log");
    // A failed copy leaves preserved_log empty, which fails the "restore log is unavailable"
    // check.
    if (store::copy_podman_log(*doc, "RestoreLog", kRestoreLogFile, target)) {
      preserved_log = target;
      auto read = store::read_bounded(target);
      // An unreadable copy becomes empty text, which then fails the marker check.
      log_text = read ? *read : std::string();
    }
  }
  const auto reason = unverified_reason(doc, run, claim, preserved_log.has_value(), log_text, prevention);
  if (reason) return unverified(run, launched_attempt, claim, exit_code, prevention, doc, preserved_log, *reason);
  // A null reason implies the document is present, because its absence is the first check.
  return verified(run, launched_attempt, claim, exit_code, resumed, prevention, *doc, log_text);
}

}  // namespace zandrel::restore
