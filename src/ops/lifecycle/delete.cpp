/*
 * Deletes a universe by checking that the journal owns its container and that the container is
 * stopped, removing it, and then inspecting again to confirm it is gone. After that it lists
 * Podman's images and removes those labelled for this universe, but only when every name is in the
 * snapshot repository and the journal proves the image's provenance. Each image it skips or fails
 * to remove is kept in the result with a reason. Every step before the image cleanup returns early
 * on error, so no image is touched unless the container is confirmed absent.
 */
#include "ops/lifecycle/delete.h"

#include "common/text.h"
#include "host/commands.h"
#include "host/container_state.h"
#include "host/labels.h"
#include "host/podman.h"
#include "ops/lifecycle/snapshot.h"
#include "ops/lifecycle/snapshot_provenance.h"
#include "universe/ownership.h"

#include <vector>

namespace zandrel::lifecycle {
namespace {

// Reason recorded in snapshot_images_retained when an image also carries a name outside the
// snapshot repository; it is checked before provenance, so a proven image with such a name is
// still kept.
constexpr const char* kForeignNames = "image has names outside the Zandrel snapshot repository";
// Reason recorded when snapshot_provenance returns false for an image labelled for this universe.
constexpr const char* kUnprovable = "snapshot provenance does not match this host's journal";

// Keeps only the string entries of Names; a missing, null or non-array Names gives an empty
// vector.
std::vector<std::string> string_names(const json& image) {
  std::vector<std::string> names;
  const json* listed = member(image, "Names");
  if (listed && listed->is_array())
    for (const json& name : *listed)
      if (name.is_string()) names.push_back(name.get<std::string>());
  return names;
}

// An empty list passes, so an image with no names can still be removed (by ID).
// ["localhost/zandrel-clone:op-1", "docker.io/x:y"] fails on its second name.
bool only_snapshot_names(const std::vector<std::string>& names) {
  for (const auto& name : names)
    if (!starts_with(name, kSnapshotRepository)) return false;
  return true;
}

// removed collects image IDs; retained collects {"image", "reason"} objects; both become result
// arrays in listing order.
struct Cleanup {
  json removed = json::array();
  json retained = json::array();
  void retain(const std::string& image, const std::string& reason) {
    retained.push_back(json{{"image", image}, {"reason", reason}});
  }
};

// Removes, in listing order, every snapshot image made for the universe that
// carries only snapshot names and whose provenance this journal proves.
Result<Cleanup> clean_snapshots(const journal::Context& ctx, const std::string& universe_uuid) {
  ZANDREL_ASSIGN(json listing, ctx.podman.images());
  Cleanup cleanup;
  for (const json& image : listing) {
    // Images without the snapshot-for label, or labelled for another universe, are skipped and not
    // reported at all.
    if (host::image_label(image, kSnapshotForLabel) != universe_uuid) continue;
    const std::string id = host::image_id(image);
    const std::vector<std::string> names = string_names(image);
    if (!only_snapshot_names(names)) {
      cleanup.retain(id, kForeignNames);
      continue;
    }
    // A database or JSON error here ends the cleanup with that error, after the container is
    // already removed and earlier images in the listing are already deleted.
    ZANDREL_ASSIGN(bool provable, snapshot_provenance(ctx.db, universe_uuid, image));
    if (!provable) {
      cleanup.retain(id, kUnprovable);
      continue;
    }
    // Passes every snapshot name of the image, or its ID when it has no names.
    auto removed =
        ctx.podman.call(host::kPodmanActionBound, host::podman_args::image_rm(names.empty() ? host::Args{id} : names));
    // A refused removal does not stop the loop; Podman's error message becomes the retained
    // reason.
    if (removed)
      cleanup.removed.push_back(id);
    else
      cleanup.retain(id, removed.error().message);
  }
  return cleanup;
}

}  // namespace

Result<json> delete_universe(const journal::Context& ctx, const journal::Attempt& attempt, const DeleteRequest&,
                             const universe::Lookup& inspection) {
  const std::string& universe_uuid = attempt.universe_uuid;
  const std::string name = host::container_name(universe_uuid);
  if (inspection) {
    // Ownership is checked before state, so a container the journal does not own is refused
    // whatever its state.
    ZANDREL_TRY(universe::owned(ctx.db, universe_uuid, *inspection, "Target"));
    if (auto quiet = host::stopped(*inspection); !quiet)
      return error("Refusing to delete: " + quiet.error().message + "; stop it explicitly first");
    ZANDREL_TRY(ctx.podman.call(host::kPodmanActionBound, host::podman_args::rm(name)));
  }
  // Runs whether or not the lookup found a container, so absence is confirmed from a fresh
  // inspection rather than assumed.
  ZANDREL_ASSIGN(std::optional<json> still, ctx.podman.inspect(name));
  if (still) return error("Container still present after removal");
  ZANDREL_ASSIGN(Cleanup cleanup, clean_snapshots(ctx, universe_uuid));
  return json{{"status", "verified"},
              {"universe_uuid", universe_uuid},
              {"absent", true},
              {"volumes", "retained"},
              {"snapshot_images_removed", std::move(cleanup.removed)},
              {"snapshot_images_retained", std::move(cleanup.retained)}};
}

}  // namespace zandrel::lifecycle
