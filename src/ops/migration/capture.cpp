/*
 * Runs the checkpoint dump for a reserved universe and records its outcome. capture marks the
 * reservation checkpointing, moves an earlier archive aside, creates per-attempt stdout and stderr
 * files and runs podman checkpoint inside the operation's scope unit. A successful run is handed
 * to finalize; a failed one goes to record_failure, which preserves stderr, Podman's checkpoint
 * log and the observed state before fail_reservation marks the reservation checkpoint_failed,
 * unless it is already checkpointed.
 */
#include "common/files.h"
#include "common/text.h"
#include "containment/scoped_podman.h"
#include "host/commands.h"
#include "host/container_state.h"
#include "host/podman.h"
#include "ops/migration/checkpoint.h"
#include "ops/migration/checkpoint_steps.h"
#include "store/podman_log.h"
#include "store/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zandrel::migration {
namespace {

// Example: attempt id 3 with "dump-attempt-" and ".log" gives dump-attempt-3.log in run.dir, so
// attempts never overwrite each other's files.
std::string attempt_file(const CheckpointRun& run, const std::string& prefix, const std::string& suffix) {
  return join_path(run.dir, prefix + std::to_string(run.attempt.id) + suffix);
}

// An archive left by an earlier attempt is moved aside, never reused.
Status move_earlier_archive(const CheckpointRun& run) {
  const std::string archive = join_path(run.dir, kArchiveFile);
  struct stat st {};
  // lstat inspects the entry itself, so a link at the archive name is moved, not followed.
  if (::lstat(archive.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok_status();
    return os_error("inspect", archive, errno);
  }
  // The aside name carries the current attempt id, so two retries set aside distinct files.
  const std::string aside = archive + ".partial-before-attempt-" + std::to_string(run.attempt.id);
  if (::rename(archive.c_str(), aside.c_str()) != 0) return os_error("rename", archive, errno);
  // The directory is synced so the rename is durable before the new dump writes a fresh archive.
  return sync_dir(run.dir);
}

Result<json> record_failure(const CheckpointRun& run, const WaitStatus& status, const std::string& stderr_path) {
  // An unreadable stderr file gives an empty tail rather than an error, so the failure is still
  // recorded.
  auto stderr_bytes = store::read_bounded(stderr_path);
  const std::string name = host::container_name(run.attempt.universe_uuid);
  ZANDREL_ASSIGN(std::optional<json> now, run.ctx.podman.inspect(name));
  // Copying the checkpoint log is best effort; its result is discarded.
  if (now)
    (void)store::copy_podman_log(*now, "CheckpointLog", kDumpLogFile, attempt_file(run, "dump-attempt-", ".log"));
  const auto code = status.exit_code();
  json detail{{"attempt", run.attempt.id},
              {"exit_code", code ? json(*code) : json(nullptr)},
              {"stderr_tail", store::tail(stderr_bytes ? *stderr_bytes : std::string())},
              {"observed", now ? host::state_view(*now) : json(nullptr)},
              {"checkpointed", now ? host::state_copy(*now, "Checkpointed") : json(nullptr)}};
  // Diagnostics are written before the reservation changes state; if writing fails, the state is
  // left unchanged.
  ZANDREL_TRY(store::write_private(attempt_file(run, "failure-attempt-", ".json"), dump_document(detail)));
  return fail_reservation(run, "Checkpoint failed; the source was not restarted and diagnostics are preserved", detail);
}

}  // namespace

Error fail_reservation(const CheckpointRun& run, const std::string& message, const json& detail) {
  // A checkpointed reservation holds the digests of artifacts that were
  // proven, which every later step verifies against, and nothing leads from
  // checkpointed back to checkpoint_failed: a retry (after the daemon died
  // before the journal recorded the result) that can no longer prove the
  // checkpoint reports why and keeps the record. Later steps re-observe the
  // source themselves.
  if (run.reservation.state == "checkpointed") return failure(message, detail);
  // A failure to record checkpoint_failed is returned instead of the checkpoint's own message.
  auto set = store::set_state(run.ctx.db, run.attempt.universe_uuid, "checkpoint_failed", detail);
  if (!set) return std::move(set).error();
  return failure(message, detail);
}

Result<json> capture(const CheckpointRun& run) {
  // Set first, with the attempt id, so an interrupted attempt leaves a reservation a retry can
  // recognise as its own.
  ZANDREL_TRY(
      store::set_state(run.ctx.db, run.attempt.universe_uuid, "checkpointing", json{{"attempt", run.attempt.id}}));
  ZANDREL_TRY(move_earlier_archive(run));
  const std::string out_path = attempt_file(run, "checkpoint-attempt-", ".stdout");
  const std::string err_path = attempt_file(run, "checkpoint-attempt-", ".stderr");
  ZANDREL_ASSIGN(Fd out, store::create_new_private(out_path));
  ZANDREL_ASSIGN(Fd err, store::create_new_private(err_path));
  ZANDREL_ASSIGN(std::string archive, absolute_path(join_path(run.dir, kArchiveFile)));

  host::ScopedCommand command;
  command.unit = checkpoint_unit(run.attempt.operation_id);
  command.podman_args = host::podman_args::checkpoint(archive, run.reservation.container_id);
  command.tmpdir = run.ctx.layout.migration_tmp(run.attempt.operation_id);
  command.stdout_fd = out.get();
  command.stderr_fd = err.get();
  ZANDREL_ASSIGN(containment::ScopedOutcome ran,
                 containment::scoped_podman(command, run.attempt.operation_id, nullptr));
  // A command that never started is a plain error; the reservation stays checkpointing.
  if (ran.not_started) return error(*ran.not_started);
  // The files are closed before finalize or record_failure reads them.
  out.reset();
  err.reset();
  // false: this attempt produced the dump; resume passes true for an earlier attempt's dump.
  if (ran.status.success()) return finalize(run, false);
  return record_failure(run, ran.status, err_path);
}

}  // namespace zandrel::migration
