#pragma once
// The labels that tie containers and images to universes and to the
// operations that made them, and reading them from Podman's documents.

#include "common/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace zandrel::host {

// Labels that tie a container to its universe and to the operation that made it.
inline constexpr const char* kUniverseLabel = "io.zandrel.universe";
inline constexpr const char* kCreationOperationLabel = "io.zandrel.creation-operation";

// Config.Labels.<key> of an inspect document, when it is a string.
std::optional<std::string> container_label(const json& doc, std::string_view key);
// Labels.<key> of an image or container list entry, when it is a string.
std::optional<std::string> image_label(const json& entry, std::string_view key);
// Whether the container carries `universe` as its universe label, byte for byte.
bool labelled_for(const json& doc, const std::string& universe);
// The creation-operation label of an inspect document, when it is a string.
std::optional<std::string> label(const json& doc);
// An image entry's Id without any leading "sha256:" (empty when not a string).
std::string image_id(const json& entry);
// An image ID as given, without one leading "sha256:".
std::string bare_image_id(std::string_view id);

}  // namespace zandrel::host
