/*
 * Maps the three collector class names to the numbers 1 to 3 and renders a Candidate as a JSON
 * view, with the class and its number shown as null when no class applies.
 */
#include "ops/collector/candidate.h"

namespace zandrel::collector {

std::optional<std::uint64_t> class_number(const std::string& class_name) {
  if (class_name == kClassNotRestored) return 1;
  if (class_name == kClassContainerAbsent) return 2;
  if (class_name == kClassFailedClaim) return 3;
  return std::nullopt;
}

// collectable is derived at render time, so a classed candidate with any blocker shows false.
json Candidate::view() const {
  const auto n = number();
  return json{{"kind", kind},
              {"key", key},
              {"universe_uuid", universe_uuid},
              {"class", class_name ? json(*class_name) : json(nullptr)},
              {"class_number", n ? json(*n) : json(nullptr)},
              {"collectable", collectable()},
              {"proofs", proofs},
              {"blockers", blockers},
              {"proposed_effect", proposed_effect}};
}

}  // namespace zandrel::collector
