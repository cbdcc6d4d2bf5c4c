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
#include "ops/migration/checkpoint_steps.h"
#include "store/podman_log.h"
#include "store/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zandrel::migration {
namespace {

struct Proof {
  std::optional<std::string> reason;  // why the checkpoint is not proven
  json observed;                      // the inspect document, or null
  std::uint64_t archive_bytes = 0;
};

// Whether `tar -tf` lists every entry a checkpoint archive holds.
Result<bool> archive_lists_entries(const std::string& archive) {
  ZANDREL_ASSIGN(Completed listed, run(Command(host::kTar, host::tar_list(archive))));
  if (!listed.status.success()) return false;
  const std::string text = lossy_utf8(listed.out);
  const auto lines = split_lines(text);
  for (const char* entry : host::kArchiveRequiredEntries)
    if (std::find(lines.begin(), lines.end(), std::string_view(entry)) == lines.end()) return false;
  return true;
}

bool shows_qualified_dump(const std::string& log) {
  return log.find(host::kRuntimeGitidMarker) != std::string::npos && log.find(host::kDumpFinished) != std::string::npos;
}

// The archive Podman wrote and the directory naming it reach the disk before
// the database calls the checkpoint done: a power loss must not leave a
// `checkpointed` reservation without its archive.
Status make_durable(const std::string& archive, const std::string& dir) {
  Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error("open", archive, errno);
  if (::fsync(fd.get()) != 0) return os_error("sync", archive, errno);
  return sync_dir(dir);
}

Result<Proof> prove(const CheckpointRun& run) {
  Proof p;
  const std::string name = host::container_name(run.attempt.universe_uuid);
  ZANDREL_ASSIGN(std::optional<json> doc, run.ctx.podman.inspect(name));
  if (!doc) {
    p.reason = "source container disappeared";
    p.observed = nullptr;
    return p;
  }
  p.observed = *doc;
  const json checkpointed = host::state_copy(*doc, "Checkpointed");
  if (string_member(*doc, "Id") != run.reservation.container_id || !checkpointed.is_boolean() ||
      !checkpointed.get<bool>() || host::process_active(*doc)) {
    p.reason = "source is not the reserved container in a checkpointed, stopped state";
    return p;
  }
  const std::string archive = join_path(run.dir, kArchiveFile);
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0 || st.st_size == 0) {
    p.reason = "archive is missing or empty";
    return p;
  }
  p.archive_bytes = static_cast<std::uint64_t>(st.st_size);
  ZANDREL_TRY(set_mode(archive, 0600));
  ZANDREL_ASSIGN(bool listed, archive_lists_entries(archive));
  if (!listed) {
    p.reason = "archive is unreadable or lacks the expected checkpoint entries";
    return p;
  }
  const std::string dump_log = join_path(run.dir, kDumpLogFile);
  if (!store::copy_podman_log(*doc, "CheckpointLog", kDumpLogFile, dump_log)) {
    p.reason = "CRIU dump log is unavailable";
    return p;
  }
  auto log = store::read_bounded(dump_log);
  if (!shows_qualified_dump(log ? *log : std::string())) {
    p.reason = "dump log does not show a successful dump by the qualified private runtime";
    return p;
  }
  return p;
}

}  // namespace

Result<json> finalize(const CheckpointRun& run, bool after_interruption) {
  ZANDREL_ASSIGN(Proof proof, prove(run));
  const json observed_view = proof.observed.is_null() ? json(nullptr) : host::state_view(proof.observed);
  if (proof.reason)
    return fail_reservation(run,
                            "Checkpoint could not be verified: " + *proof.reason + "; the source was not restarted",
                            json{{"reason", *proof.reason}, {"observed", observed_view}});

  std::vector<std::string> runtime_blockers;
  json runtime = host::runtime_facts(runtime_blockers);
  const std::string archive = join_path(run.dir, kArchiveFile);
  ZANDREL_TRY(make_durable(archive, run.dir));
  ZANDREL_ASSIGN(std::string archive_sha256, host::sha256(archive));
  ZANDREL_ASSIGN(std::string dump_log_sha256, host::sha256(join_path(run.dir, kDumpLogFile)));

  const store::Reservation& r = run.reservation;
  const json checkpointed_at = host::state_copy(proof.observed, "CheckpointedAt");
  const json manifest{
      {"archive",
       {{"bytes", proof.archive_bytes}, {"compression", "zstd"}, {"file", kArchiveFile}, {"sha256", archive_sha256}}},
      {"authority", kCheckpointAuthority},
      {"checkpointed_at", checkpointed_at},
      {"container_id", r.container_id},
      {"container_started_at", r.container_started_at},
      {"destination_host_uuid", r.destination_host_uuid},
      {"dump_log", {{"file", kDumpLogFile}, {"sha256", dump_log_sha256}}},
      {"format", kManifestFormat},
      {"image_id", r.image_id},
      {"operation_id", run.attempt.operation_id},
      {"reserved_at", r.created_at},
      {"runtime", std::move(runtime)},
      {"runtime_blockers_at_finalization", std::move(runtime_blockers)},
      {"scope", kCheckpointScope},
      {"source_host_uuid", r.source_host_uuid},
      {"universe_uuid", run.attempt.universe_uuid}};
  const std::string manifest_path = join_path(run.dir, kManifestFile);
  ZANDREL_TRY(store::write_private(manifest_path, dump_document(manifest)));
  ZANDREL_ASSIGN(std::string manifest_sha256, host::sha256(manifest_path));
  ZANDREL_TRY(store::set_state(run.ctx.db, run.attempt.universe_uuid, "checkpointed",
                               json{{"archive_sha256", archive_sha256}, {"manifest_sha256", manifest_sha256}}));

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
