#pragma once
// The destination's read-only assessment of an inbox handoff: that it names
// this host and this universe, that nothing here holds the universe's name,
// label, reservation or claims, that the image is in the local store, the
// runtime and kernel are the checkpoint's, the archive and manifest are the
// ones the handoff describes, and that there is room. Problems of the host
// or of the inbox content are blockers; only what makes the assessment
// itself impossible is an error (a handoff that cannot be used is a Failure).

#include "common/json.h"
#include "common/result.h"
#include "host/archive_tools.h"
#include "journal/operation.h"
#include "ops/restore/handoff.h"
#include "universe/perform.h"

#include <optional>
#include <string>
#include <vector>

namespace zandrel::restore {

inline constexpr const char* kRestoreScope =
    "experimental destination restore: default rootful Podman store, handoff-bound archive restored with the packaged "
    "zandrel-vzcriu 3.15.5.3 through its private-path shim, network-disabled and mount-free universe";

struct Assessment {
  Handoff handoff;
  std::vector<std::string> blockers;  // empty: compatible
  json report;
};

// The fields on which a checkpoint manifest disagrees with the handoff that
// names it, in a fixed order: what the manifest binds (checkpoint operation,
// universe, container, image, hosts, archive, runtime binary, kernel) must be
// the handoff's. Empty when they agree; a manifest that is not an object
// disagrees on every field.
std::vector<std::string> compare_manifest(const json& manifest, const json& handoff);

// What the archive's config.dump and listing say against the handoff: the
// blockers (a configuration not naming the handoff's container, image and
// universe; missing entries), and the report's "config" member written.
std::vector<std::string> archive_config_blockers(const host::ArchiveContents& contents, const json& handoff,
                                                 const std::string& universe, json& report);

// `inspection` is the container now holding the universe's name;
// `own_operation_id` keeps a restore's own claim from counting as foreign.
Result<Assessment> assess(const journal::Context& ctx, const std::string& universe_uuid,
                          const std::string& authorization_id, const universe::Lookup& inspection,
                          const std::optional<std::string>& own_operation_id);

}  // namespace zandrel::restore
