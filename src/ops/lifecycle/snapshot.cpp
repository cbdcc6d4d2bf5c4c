/*
 * Builds snapshot image references, checks that an operation ID can begin an image tag, and finds
 * an image in a Podman listing by one exact name.
 */
#include "ops/lifecycle/snapshot.h"

namespace zandrel::lifecycle {

std::string snapshot_reference(std::string_view operation_id) {
  return std::string(kSnapshotRepository) + std::string(operation_id);
}

Status require_taggable(std::string_view operation_id) {
  // An empty ID maps to '\0', which matches no allowed class, so it is refused. Only the first
  // character is checked, so "7--" passes.
  const char first = operation_id.empty() ? '\0' : operation_id.front();
  const bool tag_start = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
                         (first >= '0' && first <= '9') || first == '_';
  if (tag_start) return ok_status();
  // A plain error, not a failure, so the caller sees a refusal that changed nothing.
  return error("Operation ID " + std::string(operation_id) +
               " cannot name this clone's snapshot image, because an image tag must begin with a letter, digit or "
               "underscore; nothing was changed. Use an operation ID that begins with a letter or digit.");
}

// Returns a pointer into images, valid only while that JSON lives; a non-array listing gives
// nullptr.
const json* image_named(const json& images, const std::string& reference) {
  if (!images.is_array()) return nullptr;
  for (const json& entry : images) {
    const json* names = member(entry, "Names");
    // Entries whose Names is missing, null or not an array are skipped, and so are non-string
    // names inside it.
    if (!names || !names->is_array()) continue;
    for (const json& name : *names)
      if (name.is_string() && name.get_ref<const std::string&>() == reference) return &entry;
  }
  return nullptr;
}

}  // namespace zandrel::lifecycle
