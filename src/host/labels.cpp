/*
 * Reads the string labels Podman attaches to containers and images, and strips the "sha256:"
 * prefix from image IDs.
 */
#include "host/labels.h"

#include "common/text.h"

namespace zandrel::host {

std::optional<std::string> container_label(const json& doc, std::string_view key) {
  const json* config = member(doc, "Config");
  const json* labels = config ? member(*config, "Labels") : nullptr;
  // A missing Config or Labels, or a missing label, gives nullopt.
  return labels ? string_member(*labels, key) : std::nullopt;
}

std::optional<std::string> image_label(const json& entry, std::string_view key) {
  const json* labels = member(entry, "Labels");
  return labels ? string_member(*labels, key) : std::nullopt;
}

bool labelled_for(const json& doc, const std::string& universe) {
  // A missing label is nullopt, which never equals a universe, even an empty one.
  return container_label(doc, kUniverseLabel) == universe;
}

std::optional<std::string> label(const json& doc) { return container_label(doc, kCreationOperationLabel); }

std::string image_id(const json& entry) {
  auto id = string_member(entry, "Id");
  if (!id) return "";
  std::string_view rest(*id);
  while (starts_with(rest, "sha256:")) rest.remove_prefix(7);
  return std::string(rest);
}

std::string bare_image_id(std::string_view id) {
  if (starts_with(id, "sha256:")) id.remove_prefix(7);
  return std::string(id);
}

}  // namespace zandrel::host
