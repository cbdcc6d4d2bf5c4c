#pragma once
// The judgements that prove a checkpoint from outside, over what finalize
// read (the container's inspection, the archive's listing, the dump log),
// and the manifest that records the proven checkpoint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "store/reservation.h"

namespace zandrel::migration {

// Why the observed source is not the reserved container stopped by a
// checkpoint, or nullopt when it is. `inspection` is nullopt when no
// container holds the universe's name.
std::optional<std::string> source_not_checkpointed(const std::optional<json>& inspection,
                                                   const std::string& reserved_container_id);

// Whether `tar -tf`'s listing names every entry a checkpoint archive holds,
// each as a whole line.
bool lists_checkpoint_entries(std::string_view listing);

// Whether a dump log proves a successful dump by the qualified runtime: its
// git ID and the runtime's own word that the dump finished.
bool shows_qualified_dump(std::string_view log);

// Everything the manifest of a proven checkpoint records.
struct ManifestFacts {
  std::string operation_id;
  std::string universe_uuid;
  store::Reservation reservation;
  std::uint64_t archive_bytes = 0;
  std::string archive_sha256;
  std::string dump_log_sha256;
  json checkpointed_at;  // as Podman reported it
  json runtime;          // the runtime facts taken at finalization
  std::vector<std::string> runtime_blockers;
};
json manifest_document(const ManifestFacts& facts);

}  // namespace zandrel::migration
