/*
 * Builds the destination's timestamped view of a universe, as the universe observation from Podman
 * plus the containers labelled for it.
 */
#include "ops/restore/observation.h"

#include "common/clock.h"
#include "host/labels.h"

namespace zandrel::restore {
json labelled_containers(const json& listing, const std::string& universe_uuid) {
  json found = json::array();
  // A listing that is not an array yields an empty result rather than an error.
  if (!listing.is_array()) return found;
  for (const json& entry : listing) {
    // Entries whose universe label, as host::image_label reads it, differs from the uuid are
    // skipped.
    if (host::image_label(entry, host::kUniverseLabel) != universe_uuid) continue;
    found.push_back(json{{"id", member_or_null(entry, "Id")},
                         {"names", member_or_null(entry, "Names")},
                         {"state", member_or_null(entry, "State")}});
  }
  return found;
}

Result<json> observation(const host::Podman& podman, const std::string& universe_uuid) {
  // The time is taken before either Podman call, so it marks the start of the observation.
  const std::uint64_t observed_at = now();
  ZANDREL_ASSIGN(json universe_container, podman.observe(universe_uuid));
  ZANDREL_ASSIGN(json listing, podman.containers());
  return json{{"observed_at", observed_at},
              {"universe_container", std::move(universe_container)},
              {"labelled_containers", labelled_containers(listing, universe_uuid)}};
}

}  // namespace zandrel::restore
