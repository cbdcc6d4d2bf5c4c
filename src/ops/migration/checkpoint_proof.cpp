/*
 * Judges a checkpoint from data that finalize has already read, and builds the manifest that
 * records it. The source inspection, the archive's tar listing and the dump log each get a
 * separate check. Each check takes a value and returns a verdict or a reason, so every rule can be
 * tested on fixed inputs.
 */
#include "ops/migration/checkpoint_proof.h"

#include <algorithm>

#include "common/text.h"
#include "host/commands.h"
#include "host/container_state.h"
#include "ops/migration/assessment.h"
#include "ops/migration/checkpoint.h"

namespace zandrel::migration {

std::optional<std::string> source_not_checkpointed(const std::optional<json>& inspection,
                                                   const std::string& reserved_container_id) {
  // A missing inspection gets its own reason, and this check runs before anything dereferences the
  // optional.
  if (!inspection) return "source container disappeared";
  // All three must hold together: the Id equals the reserved ID exactly, Checkpointed is a JSON
  // true (the text "true" is rejected) and no process is active. Any failure gives the same single
  // reason.
  if (string_member(*inspection, "Id") != reserved_container_id ||
      !is_true(host::state_copy(*inspection, "Checkpointed")) || host::process_active(*inspection))
    return "source is not the reserved container in a checkpointed, stopped state";
  return std::nullopt;
}

bool lists_checkpoint_entries(std::string_view listing) {
  const auto lines = split_lines(listing);
  // Matching is whole-line equality, so "./config.dump" or "config.dump.bak" never stands in for a
  // required entry, and the entries may come in any order.
  for (const char* entry : host::kArchiveRequiredEntries)
    if (std::find(lines.begin(), lines.end(), std::string_view(entry)) == lines.end()) return false;
  return true;
}

bool shows_qualified_dump(std::string_view log) {
  // Both markers are searched as substrings anywhere in the log, each on its own, so their order
  // and line positions do not matter.
  return log.find(host::kRuntimeGitidMarker) != std::string_view::npos &&
         log.find(host::kDumpFinished) != std::string_view::npos;
}

json manifest_document(const ManifestFacts& f) {
  const store::Reservation& r = f.reservation;
  // The compression and file name are constants, not detected from the archive. The size and both
  // digests come from what finalize measured on disk.
  return json{
      {"archive",
       {{"bytes", f.archive_bytes}, {"compression", "zstd"}, {"file", kArchiveFile}, {"sha256", f.archive_sha256}}},
      {"authority", kCheckpointAuthority},
      {"checkpointed_at", f.checkpointed_at},
      {"container_id", r.container_id},
      {"container_started_at", r.container_started_at},
      {"destination_host_uuid", r.destination_host_uuid},
      {"dump_log", {{"file", kDumpLogFile}, {"sha256", f.dump_log_sha256}}},
      {"format", kManifestFormat},
      {"image_id", r.image_id},
      {"operation_id", f.operation_id},
      {"reserved_at", r.created_at},
      {"runtime", f.runtime},
      {"runtime_blockers_at_finalization", f.runtime_blockers},
      {"scope", kCheckpointScope},
      {"source_host_uuid", r.source_host_uuid},
      {"universe_uuid", f.universe_uuid}};
}

}  // namespace zandrel::migration
