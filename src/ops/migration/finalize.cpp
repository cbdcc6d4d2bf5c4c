/*
 * Finalizes a checkpoint run by proving it from outside, then recording it. prove inspects the
 * source container, stats and lists the archive, and copies and reads the dump log; it stops at
 * the first failed check with a reason. finalize turns any reason into a checkpoint_failed
 * reservation. Otherwise it gathers runtime facts, syncs the archive and its directory, hashes the
 * archive and log, writes and hashes the manifest, and only then marks the reservation
 * checkpointed. The returned report carries the same digests the reservation stores.
 */
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "host/commands.h"
#include "host/container_state.h"
#include "host/paths.h"
#include "host/podman.h"
#include "host/runtime_kit.h"
#include "host/sha256.h"
#include "ops/migration/assessment.h"
#include "ops/migration/checkpoint.h"
#include "ops/migration/checkpoint_proof.h"
#include "ops/migration/checkpoint_steps.h"
#include "store/podman_log.h"
#include "store/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zandrel::migration {
namespace {

// A Proof with no reason is proven. observed keeps the inspection even on failure, so the failure
// detail can show what was seen.
struct Proof {
  std::optional<std::string> reason;  // why the checkpoint is not proven
  json observed;                      // the inspect document, or null
  std::uint64_t archive_bytes = 0;
};

// Whether `tar -tf` can read the archive and lists every entry a checkpoint
// archive holds.
Result<bool> archive_lists_entries(const std::string& archive) {
  // Failing to run tar at all is returned as an error. A tar that runs but exits non-zero gives
  // false, which makes the checkpoint unproven.
  ZANDREL_ASSIGN(Completed listed, run(Command(host::kTar, host::tar_list(archive))));
  // The output is decoded lossily, so names that are not UTF-8 cannot stop the check, but they
  // will not match a required entry either.
  return listed.status.success() && lists_checkpoint_entries(lossy_utf8(listed.out));
}

// The archive Podman wrote and the directory naming it reach the disk before
// the database calls the checkpoint done: a power loss must not leave a
// `checkpointed` reservation without its archive.
Status make_durable(const std::string& archive, const std::string& dir) {
  // Read-only access is enough, because fsync flushes the file's data whatever mode it was opened
  // with.
  Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error("open", archive, errno);
  if (::fsync(fd.get()) != 0) return os_error("sync", archive, errno);
  // Syncing the directory makes the archive's directory entry durable, not just its contents.
  return sync_dir(dir);
}

Result<Proof> prove(const CheckpointRun& run) {
  Proof p;
  // The container is found by the universe's name, not by the reserved ID; a replacement under
  // that name is then caught by the ID comparison.
  const std::string name = host::container_name(run.attempt.universe_uuid);
  ZANDREL_ASSIGN(std::optional<json> doc, run.ctx.podman.inspect(name));
  p.observed = doc ? *doc : json(nullptr);
  // The assignment inside the condition stores the reason and returns at once when there is one.
  if ((p.reason = source_not_checkpointed(doc, run.reservation.container_id))) return p;
  const std::string archive = join_path(run.dir, kArchiveFile);
  struct stat st {};
  // A failed stat and a zero-length file give the same reason.
  if (::stat(archive.c_str(), &st) != 0 || st.st_size == 0) {
    p.reason = "archive is missing or empty";
    return p;
  }
  p.archive_bytes = static_cast<std::uint64_t>(st.st_size);
  // The mode is tightened before the archive is read; failing to set it is an error, not an
  // unproven checkpoint.
  ZANDREL_TRY(set_mode(archive, 0600));
  ZANDREL_ASSIGN(bool listed, archive_lists_entries(archive));
  if (!listed) {
    p.reason = "archive is unreadable or lacks the expected checkpoint entries";
    return p;
  }
  const std::string dump_log = join_path(run.dir, kDumpLogFile);
  // doc holds a value here, because a missing inspection was already rejected above.
  if (!store::copy_podman_log(*doc, "CheckpointLog", kDumpLogFile, dump_log)) {
    p.reason = "CRIU dump log is unavailable";
    return p;
  }
  auto log = store::read_bounded(dump_log);
  // An unreadable log is judged as empty text, so it fails this check instead of raising an error.
  if (!shows_qualified_dump(log ? *log : std::string())) {
    p.reason = "dump log does not show a successful dump by the qualified private runtime";
    return p;
  }
  return p;
}

}  // namespace

Result<json> finalize(const CheckpointRun& run, bool after_interruption) {
  ZANDREL_ASSIGN(Proof proof, prove(run));
  // The state view is built once, so the failure detail and the success report show the source in
  // the same form.
  const json observed_view = proof.observed.is_null() ? json(nullptr) : host::state_view(proof.observed);
  // On failure nothing is synced, hashed or written; fail_reservation stores the reason and the
  // observed view as the detail.
  if (proof.reason)
    return fail_reservation(run,
                            "Checkpoint could not be verified: " + *proof.reason + "; the source was not restarted",
                            json{{"reason", *proof.reason}, {"observed", observed_view}});

  std::vector<std::string> runtime_blockers;
  // Runtime blockers found here do not stop finalization; they are recorded in the manifest.
  json runtime = host::runtime_facts(runtime_blockers);
  const std::string archive = join_path(run.dir, kArchiveFile);
  // Durability comes before hashing and before the reservation can be marked checkpointed.
  ZANDREL_TRY(make_durable(archive, run.dir));
  ZANDREL_ASSIGN(std::string archive_sha256, host::sha256(archive));
  ZANDREL_ASSIGN(std::string dump_log_sha256, host::sha256(join_path(run.dir, kDumpLogFile)));

  const store::Reservation& r = run.reservation;
  const json checkpointed_at = host::state_copy(proof.observed, "CheckpointedAt");
  const json manifest = manifest_document({.operation_id = run.attempt.operation_id,
                                           .universe_uuid = run.attempt.universe_uuid,
                                           .reservation = r,
                                           .archive_bytes = proof.archive_bytes,
                                           .archive_sha256 = archive_sha256,
                                           .dump_log_sha256 = dump_log_sha256,
                                           .checkpointed_at = checkpointed_at,
                                           .runtime = std::move(runtime),
                                           .runtime_blockers = std::move(runtime_blockers)});
  const std::string manifest_path = join_path(run.dir, kManifestFile);
  // The manifest is written first and its digest is taken from the file, so the stored digest
  // covers the bytes actually written.
  ZANDREL_TRY(store::write_private(manifest_path, dump_document(manifest)));
  ZANDREL_ASSIGN(std::string manifest_sha256, host::sha256(manifest_path));
  // The state change is the last write. An interruption before it leaves the artifacts on disk and
  // the reservation unchanged, for a later finalize to prove again.
  ZANDREL_TRY(store::set_state(run.ctx.db, run.attempt.universe_uuid, "checkpointed",
                               json{{"archive_sha256", archive_sha256}, {"manifest_sha256", manifest_sha256}}));

  // The report's source view is the state view plus the checkpoint flag and time taken from the
  // inspection.
  json source = observed_view;
  source["checkpointed"] = true;
  source["checkpointed_at"] = checkpointed_at;
  return json{{"status", "verified"},
              {"operation", "migration_checkpoint"},
              {"universe_uuid", run.attempt.universe_uuid},
              {"container_id", r.container_id},
              {"image_id", r.image_id},
              {"source_host_uuid", r.source_host_uuid},
              {"destination_host_uuid", r.destination_host_uuid},
              {"artifact_directory", run.dir},
              {"archive", {{"file", kArchiveFile}, {"bytes", proof.archive_bytes}, {"sha256", archive_sha256}}},
              {"manifest", {{"file", kManifestFile}, {"sha256", manifest_sha256}}},
              {"runtime_git_id", host::kRuntimeGitId},
              {"source_observed", std::move(source)},
              {"finalized_after_interruption", after_interruption},
              {"reservation", {{"state", "checkpointed"}}},
              {"authority", kCheckpointAuthority},
              {"scope", kCheckpointScope}};
}

}  // namespace zandrel::migration
