/*
 * Ends one local restore attempt by inspecting the universe container from outside and choosing
 * between two endings. finish inspects the container by name, settles the watch with
 * confirm_or_thaw, copies Podman's restore log into an attempt-numbered file, and hands everything
 * to verify. If verify returns a reason, the run goes to failed; otherwise succeeded copies the
 * log into the artifact directory, then merges the restored_locally state and archives the
 * reservation inside one database transaction. failed writes a diagnostic document to a private
 * file and onto the reservation, leaving its state as it was; for a restore that is not in place,
 * it first tries remove_own_failed_container. restored_result rebuilds the success answer from
 * recorded values and a fresh inspection.
 */
#include "ops/recovery/local_steps.h"

#include "common/clock.h"
#include "common/files.h"
#include "containment/runtime_processes.h"
#include "containment/watch.h"
#include "host/cgroupfs.h"
#include "host/commands.h"
#include "host/container_state.h"
#include "host/labels.h"
#include "host/paths.h"
#include "host/sha256.h"
#include "host/systemd.h"
#include "ops/recovery/restore_local.h"
#include "ops/recovery/texts.h"
#include "store/podman_log.h"
#include "store/private_files.h"
#include "universe/ownership.h"
#include "universe/source_recovery.h"

namespace zandrel::recovery {
namespace {

constexpr const char* kRestoreLog = "restore-local.log";

// True only for a JSON boolean true; a string "true", the number 1 and null all count as false.
bool truly(const json& value) { return value.is_boolean() && value.get<bool>(); }

// Whether a Podman timestamp is at or after `since`.
bool stamped_since(const json& value, std::int64_t since) {
  // A value that is not a string, or that host::epoch cannot parse, counts as not stamped. verify
  // then fails, and remove_own_failed_container treats the container as predating the attempt.
  if (!value.is_string()) return false;
  const auto at = host::epoch(value.get_ref<const std::string&>());
  return at && *at >= since;
}

// Null when the inspection has no HostConfig or HostConfig lacks NetworkMode; null is not equal to
// "none", so verify fails such a container.
json network_mode(const json& doc) {
  const json* config = member(doc, "HostConfig");
  return config ? member_or_null(*config, "NetworkMode") : json(nullptr);
}

json kept(const std::string& reason, const std::string& id) {
  return json{{"action", "kept"}, {"reason", reason}, {"container_id", id}};
}

// An absent exit code becomes JSON null rather than a missing key, so the failure detail always
// has exit_code.
json optional_int(std::optional<int> value) { return value ? json(*value) : json(nullptr); }

// Shared by succeeded and restored_result, so a first success and a replayed one answer with the
// same shape. restore_scope.finished is read live from the unit each time the answer is built.
json restored_answer(const LocalRun& run, const std::string& reserved_container_id, const std::string& container_id,
                     const json& observed, const json& restored_at, const json& log_sha256, const json& prevention,
                     bool archived) {
  const std::string unit = restore_local_unit(run.attempt.operation_id);
  return json{
      {"status", "verified"},
      {"operation", "migration_restore_local"},
      {"universe_uuid", run.attempt.universe_uuid},
      {"checkpoint_operation_id", run.checkpoint_operation_id},
      {"container_id", container_id},
      {"reserved_container_id", reserved_container_id},
      {"in_place", run.in_place},
      {"memory_source", memory_source(run.in_place)},
      {"memory_restored", true},
      {"restored_observed", observed},
      {"restored_at", restored_at},
      {"restore_log",
       {{"file", join_path(run.dir, kRestoreLog)}, {"sha256", log_sha256}, {"runtime_git_id", host::kRuntimeGitId}}},
      {"restore_scope", {{"unit", unit}, {"finished", !host::unit_busy(unit)}}},
      {"prevention", prevention},
      {"artifact_directory", run.dir},
      {"reservation", {{"state", "restored_locally"}, {"archived", archived}}},
      {"generic_operations",
       "the reservation is archived: this universe can be checkpointed, stopped, started and deleted again"},
      {"ownership", run.in_place ? "the reserved container resumed under its own ID and keeps the ownership of its "
                                   "recorded creation"
                                 : "this verified migration_restore_local binds the universe UUID to the restored "
                                   "container ID in this host's journal"},
      {"memory_proof",
       "the restore log and Podman's Restored state are this operation's evidence; memory continuity itself is "
       "established by an observer outside the universe"},
      {"scope", kRecoveryScope}};
}

Result<json> succeeded(const LocalRun& run, const store::Reservation& held, const json& doc, const json& prevention) {
  // finish preserved the restore log under this attempt-numbered name; it is rewritten as the
  // fixed-name restore-local.log, and the hash is taken of the attempt file.
  const std::string attempt_log = attempt_path(run, "restore-local-attempt-", ".log");
  ZANDREL_ASSIGN(std::string log_text, store::read_bounded(attempt_log));
  ZANDREL_TRY(store::write_private(join_path(run.dir, kRestoreLog), log_text));
  ZANDREL_ASSIGN(std::string log_sha256, host::sha256(attempt_log));
  // For a restore that is not in place, verify never compared the Id with the reservation, so this
  // is where the new container's ID is recorded; a missing Id records an empty string.
  const std::string id = string_member(doc, "Id").value_or("");
  bool archived = false;
  {
    // The commit runs only after both the state merge and the archiving succeed; an error in
    // either returns before commit is reached.
    ZANDREL_ASSIGN(auto tx, db::Transaction::begin(run.ctx.db));
    ZANDREL_TRY(store::merge_state(run.ctx.db, run.attempt.universe_uuid, "restored_locally",
                                   json{{"restored_locally_by_operation", run.attempt.operation_id},
                                        {"restored_at", now()},
                                        {"restored_container_id", id},
                                        {"memory_source", memory_source(run.in_place)},
                                        {"restore_log_sha256", log_sha256},
                                        {"prevention", prevention}}));
    // archive_reservation reports whether it archived, and the answer carries that flag as
    // reservation.archived.
    ZANDREL_ASSIGN(archived, store::archive_reservation(run.ctx.db, run.attempt.universe_uuid, "restored_locally",
                                                        run.attempt.operation_id));
    ZANDREL_TRY(tx.commit());
  }
  return restored_answer(run, held.container_id, id, host::state_view(doc), host::state_copy(doc, "RestoredAt"),
                         log_sha256, prevention, archived);
}

Result<json> failed(const LocalRun& run, const store::Reservation& held, const std::optional<json>& doc,
                    std::optional<int> exit_code, const json& prevention,
                    const std::optional<std::string>& preserved_log, const std::string& reason) {
  const std::string universe = run.attempt.universe_uuid;
  // The stderr read is kept as a result rather than unwrapped, so an unreadable file gives an
  // empty tail instead of aborting the failure record.
  auto stderr_bytes = store::read_bounded(attempt_path(run, "restore-local-attempt-", ".stderr"));
  const auto id = doc ? string_member(*doc, "Id") : std::nullopt;
  std::optional<json> processes;
  // Runtime processes are looked up only when the inspection names a container, and then with the
  // run's start time.
  if (id) processes = containment::runtime_processes(*id, run.started_at);
  json removal = nullptr;
  // An in-place run resumed the reserved container itself, so removal is attempted only for a
  // container made from the archive.
  if (!run.in_place) {
    // A database or Podman error during removal returns at once, before the diagnostic file or the
    // reservation is written.
    ZANDREL_ASSIGN(removal,
                   remove_own_failed_container(run.ctx, universe, run.container_name, doc, run.started_at, processes));
  }
  const json detail{{"reason", reason},
                    {"attempt", run.launched_attempt},
                    {"exit_code", optional_int(exit_code)},
                    {"in_place", run.in_place},
                    {"observed", doc ? host::state_view(*doc) : json(nullptr)},
                    {"restored", doc ? host::state_copy(*doc, "Restored") : json(nullptr)},
                    {"restore_log_preserved", preserved_log ? json(*preserved_log) : json(nullptr)},
                    {"stderr_tail", store::tail(stderr_bytes ? *stderr_bytes : std::string())},
                    {"scope_finished", !host::unit_busy(restore_local_unit(run.attempt.operation_id))},
                    {"prevention", prevention},
                    {"runtime_processes", processes ? *processes : json(nullptr)},
                    {"failed_container_removed", removal},
                    {"container_cgroup_frozen_now", id ? json(host::frozen(*id)) : json(nullptr)}};
  // The file name carries the attempt number, so each attempt's diagnostics stay on disk in their
  // own file.
  ZANDREL_TRY(
      store::write_private(attempt_path(run, "local-restore-failure-attempt-", ".json"), dump_document(detail)));
  // held.state is passed back as the target state, so the reservation keeps its state and only
  // gains local_restore_failed.
  ZANDREL_TRY(store::merge_state(run.ctx.db, universe, held.state, json{{"local_restore_failed", detail}}));
  return failure("The local restore could not be verified: " + reason + "; the reservation stays " + held.state +
                     " and the diagnostics are preserved",
                 detail);
}

}  // namespace

const char* memory_source(bool in_place) {
  return in_place ? universe::kKeptCheckpointFiles : universe::kPreservedArchive;
}

// Example: launched_attempt 3 with prefix "restore-local-attempt-" and suffix ".log" gives
// <dir>/restore-local-attempt-3.log.
std::string attempt_path(const LocalRun& run, const char* prefix, const char* suffix) {
  return join_path(run.dir, prefix + std::to_string(run.launched_attempt) + suffix);
}

std::optional<std::string> verify(const store::Reservation& reservation, const std::string& universe_uuid,
                                  const std::optional<json>& inspection, const std::string& restore_log_path,
                                  bool restore_log_preserved, std::int64_t started_at, bool in_place) {
  // The checks run in a fixed order and the first one to fail supplies the reason. An absent or
  // null inspection fails before any field is read.
  if (!inspection || inspection->is_null()) return "the universe container is absent";
  const json& doc = *inspection;
  if (!host::labelled_for(doc, universe_uuid)) return "the container does not carry the universe label";
  // Only an in-place restore must keep the reserved ID. A restore from the archive makes a new
  // container, which must instead have been created after started_at, as checked further down.
  if (in_place && string_member(doc, "Id") != reservation.container_id)
    return "the container is not the reserved one, which an in-place restore never replaces";
  const std::string status = host::status(doc);
  // The status must be running and a process must be active, so a running status with no live
  // process still fails.
  if (status != "running" || !host::process_active(doc)) return "the container is not running (state " + status + ")";
  // This check comes after the running test, so a frozen container that Podman still reports as
  // running fails here. A missing Id checks the empty ID.
  if (host::frozen(string_member(doc, "Id").value_or("")))
    return "the container's cgroup is frozen: the universe is suspended, not running";
  if (!truly(host::state_copy(doc, "Restored"))) return "Podman does not report the container as restored";
  // RestoredAt must be at or after started_at, so a Restored flag left over from an earlier
  // restore does not pass.
  if (!stamped_since(host::state_copy(doc, "RestoredAt"), started_at))
    return "the container was not restored after this operation began";
  if (!in_place && !stamped_since(member_or_null(doc, "Created"), started_at))
    return "the container was not created after this operation began";
  const auto image = string_member(doc, "Image");
  // The image reference is reduced with host::bare_image_id before it is compared with the
  // reservation's image_id; a missing Image fails.
  if (!image || host::bare_image_id(*image) != reservation.image_id)
    return "the container image is not the image recorded by the reservation";
  const json mounts = member_or_null(doc, "Mounts");
  // Mounts must be present as an empty array; a missing Mounts key fails the same way a non-empty
  // array does.
  if (network_mode(doc) != "none" || !mounts.is_array() || !mounts.empty())
    return "the container is not network-disabled and mount-free";
  if (!restore_log_preserved) return "the CRIU restore log is unavailable";
  auto log = read_file(restore_log_path);
  const std::string text = log ? *log : std::string();
  // Both markers may appear anywhere in the log text. An unreadable file is read as empty text and
  // fails here.
  if (text.find(host::kRuntimeGitidMarker) == std::string::npos ||
      text.find(host::kRestoreFinished) == std::string::npos)
    return "the restore log does not show a successful restore by the qualified private runtime";
  return std::nullopt;
}

Result<json> remove_own_failed_container(const journal::Context& ctx, const std::string& universe_uuid,
                                         const std::string& container_name, const std::optional<json>& inspection,
                                         std::int64_t started_at, const std::optional<json>& runtime_processes) {
  // Each guard below returns kept with its reason and the container ID, so the container is
  // removed only when every guard passes; an absent container needs no action.
  if (!inspection || inspection->is_null()) return json{{"action", "none_absent"}};
  const json& doc = *inspection;
  const std::string id = string_member(doc, "Id").value_or("");
  if (!host::labelled_for(doc, universe_uuid))
    return kept(
        "the container under the universe name is not labelled for this universe, so this attempt did not "
        "create it",
        id);
  if (host::process_active(doc)) return kept("the container is running; it is not removed", id);
  // A Created stamp earlier than started_at, or one that cannot be parsed, keeps the container as
  // not made by this attempt.
  if (!stamped_since(member_or_null(doc, "Created"), started_at))
    return kept("the container predates this attempt", id);
  // Ownership recorded by a verified operation in this host's database protects the container,
  // even when its label and creation time match the attempt.
  ZANDREL_ASSIGN(bool owned, universe::verified_owner(ctx.db, id));
  if (owned) return kept("the container is owned by a verified operation of this host", id);
  // Without a process report the check is skipped entirely and removal proceeds.
  if (runtime_processes) {
    // A report that could not read the cgroups proves nothing empty: an
    // unreadable scope may still hold the attempt's processes.
    const json count = member_or_null(*runtime_processes, "count");
    const bool known = truly(member_or_null(*runtime_processes, "known"));
    // Once the report is known, only a positive integer count keeps the container. Example:
    // {"known": true, "count": 2} is kept, while {"known": true} with no count goes on to removal.
    const bool counted = count.is_number_unsigned() || count.is_number_integer();
    if (!known || (counted && count.get<std::int64_t>() > 0))
      return kept(known ? "processes of the attempt are still in the container's cgroups; removing it now would "
                          "unlink their files without freeing the space, so everything is preserved for inspection"
                        : "the attempt's processes could not be counted, and an unreadable cgroup is not an empty "
                          "one; removing the container now could unlink the files of live processes, so everything "
                          "is preserved for inspection",
                  id);
  }
  // After rm, the container name is inspected again, and removal is reported only if that
  // inspection returns nothing.
  ZANDREL_TRY(ctx.podman.call(host::kPodmanActionBound, host::podman_args::rm(id)));
  ZANDREL_ASSIGN(std::optional<json> again, ctx.podman.inspect(container_name));
  if (again) return error("The container of the failed local restore is still present after removal");
  return json{{"action", "removed"}, {"container_id", id}};
}

Result<json> finish(const LocalRun& run, const store::Reservation& held, std::optional<int> exit_code,
                    json prevention) {
  // A null inspection document is turned into an empty optional, so every later step sees one form
  // of absence.
  ZANDREL_ASSIGN(std::optional<json> doc, run.ctx.podman.inspect(run.container_name));
  if (doc && doc->is_null()) doc.reset();
  const auto id = doc ? string_member(*doc, "Id") : std::nullopt;
  // prevention is taken by value and is handed to confirm_or_thaw before it goes into either
  // ending.
  containment::confirm_or_thaw(prevention, id);
  std::optional<std::string> preserved_log;
  if (doc) {
    const std::string target = attempt_path(run, "restore-local-attempt-", ".log");
    // The log is copied only when a container exists. A failed copy leaves preserved_log empty,
    // which verify reports as an unavailable restore log.
    if (store::copy_podman_log(*doc, "RestoreLog", "restore.log", target)) preserved_log = target;
  }
  const auto reason = verify(held, run.attempt.universe_uuid, doc, preserved_log.value_or(""),
                             preserved_log.has_value(), run.started_at, run.in_place);
  if (reason) return failed(run, held, doc, exit_code, prevention, preserved_log, *reason);
  // verify returns a reason for an absent container, so reaching this line means doc holds a
  // document.
  return succeeded(run, held, *doc, prevention);
}

Result<json> restored_result(const LocalRun& run, const std::string& reserved_container_id, const json& recorded,
                             bool archived) {
  // The container ID, log hash and prevention come from what succeeded recorded; only the observed
  // state and RestoredAt come from a new inspection, and both are null when the container is gone.
  ZANDREL_ASSIGN(std::optional<json> doc, run.ctx.podman.inspect(run.container_name));
  const bool present = doc && !doc->is_null();
  return restored_answer(
      run, reserved_container_id, string_member(recorded, "restored_container_id").value_or(""),
      present ? host::state_view(*doc) : json(nullptr), present ? host::state_copy(*doc, "RestoredAt") : json(nullptr),
      member_or_null(recorded, "restore_log_sha256"), member_or_null(recorded, "prevention"), archived);
}

}  // namespace zandrel::recovery
