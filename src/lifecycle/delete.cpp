/*
 * Deletes a universe's container, then sweeps the snapshot images labelled for that universe. The
 * container is removed only after ownership and stopped checks pass, and a re-inspect must show
 * the name gone before clean_snapshots runs. An image is removed only when all its names lie under
 * the snapshot repository and snapshot_provenance accepts it. Each skipped or failed image is
 * reported with its reason instead of failing the delete.
 */
#include "lifecycle/delete.h"

#include "common/host_commands.h"
#include "common/text.h"
#include "lifecycle/create.h"
#include "lifecycle/labels.h"
#include "lifecycle/ownership.h"
#include "lifecycle/podman.h"
#include "lifecycle/snapshot.h"
#include "lifecycle/snapshot_provenance.h"

#include <vector>

namespace zandrel::lifecycle {
namespace {

constexpr const char* kForeignNames = "image has names outside the Zandrel snapshot repository";
constexpr const char* kUnprovable = "snapshot provenance does not match this host's journal";

std::vector<std::string> string_names(const json& image) {
  std::vector<std::string> names;
  // A missing Names member or non-string entries yield fewer names, possibly none.
  const json* listed = member(image, "Names");
  if (listed && listed->is_array())
    for (const json& name : *listed)
      if (name.is_string()) names.push_back(name.get<std::string>());
  return names;
}

bool only_snapshot_names(const std::vector<std::string>& names) {
  // An empty list passes, so an image with no names is judged by provenance and removed by ID.
  for (const auto& name : names)
    if (!starts_with(name, kSnapshotRepository)) return false;
  return true;
}

struct Cleanup {
  json removed = json::array();
  json retained = json::array();
  void retain(const std::string& image, const std::string& reason) {
    retained.push_back(json{{"image", image}, {"reason", reason}});
  }
};

// Removes, in listing order, every snapshot image made for the universe that
// carries only snapshot names and whose provenance this journal proves.
Result<Cleanup> clean_snapshots(const db::Connection& db, const std::string& universe_uuid) {
  ZANDREL_ASSIGN(json listing, images());
  Cleanup cleanup;
  for (const json& image : listing) {
    // Images labelled for other universes, or with no such label, are left untouched and
    // unreported.
    if (image_label(image, kSnapshotForLabel) != universe_uuid) continue;
    const std::string id = image_id(image);
    const std::vector<std::string> names = string_names(image);
    if (!only_snapshot_names(names)) {
      cleanup.retain(id, kForeignNames);
      continue;
    }
    ZANDREL_ASSIGN(bool provable, snapshot_provenance(db, universe_uuid, image));
    if (!provable) {
      cleanup.retain(id, kUnprovable);
      continue;
    }
    // Removal is by every name when there are any, otherwise by ID; for example, an image with two
    // snapshot names is removed through both.
    auto removed = podman(kPodmanActionBound, host::podman_args::image_rm(names.empty() ? host::Args{id} : names));
    // A failed removal is retained with podman's message and the sweep goes on to the next image.
    if (removed)
      cleanup.removed.push_back(id);
    else
      cleanup.retain(id, removed.error().message);
  }
  return cleanup;
}

}  // namespace

Result<json> delete_universe(const db::Connection& db, const std::string& universe_uuid, const std::string& name,
                             const std::optional<json>& lookup) {
  // With no container, removal is skipped and cleaning still runs, so repeating a delete still
  // sweeps leftover snapshots.
  if (lookup) {
    ZANDREL_TRY(owned(db, universe_uuid, *lookup, "Target"));
    if (auto quiet = stopped(*lookup); !quiet)
      return error("Refusing to delete: " + quiet.error().message + "; stop it explicitly first");
    ZANDREL_TRY(podman(kPodmanActionBound, host::podman_args::rm(name)));
  }
  ZANDREL_ASSIGN(std::optional<json> still, inspect(name));
  // A container still present ends the delete before any image is touched.
  if (still) return error("Container still present after removal");
  ZANDREL_ASSIGN(Cleanup cleanup, clean_snapshots(db, universe_uuid));
  return json{{"status", "verified"},
              {"universe_uuid", universe_uuid},
              {"absent", true},
              {"volumes", "retained"},
              {"snapshot_images_removed", std::move(cleanup.removed)},
              {"snapshot_images_retained", std::move(cleanup.retained)}};
}

}  // namespace zandrel::lifecycle
