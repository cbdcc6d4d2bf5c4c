/*
 * Reads string labels from container inspect documents and image list entries. A missing level or
 * a non-string value yields no value.
 */
#include "lifecycle/labels.h"

#include "lifecycle/podman.h"

namespace zandrel::lifecycle {

std::optional<std::string> container_label(const json& doc, std::string_view key) {
  const json* config = member(doc, "Config");
  const json* labels = config ? member(*config, "Labels") : nullptr;
  return labels ? string_member(*labels, key) : std::nullopt;
}

std::optional<std::string> image_label(const json& entry, std::string_view key) {
  const json* labels = member(entry, "Labels");
  return labels ? string_member(*labels, key) : std::nullopt;
}

bool labelled_for(const json& doc, const std::string& universe) {
  // A container without the label never matches, since no value differs from any string.
  return container_label(doc, kUniverseLabel) == universe;
}

}  // namespace zandrel::lifecycle
