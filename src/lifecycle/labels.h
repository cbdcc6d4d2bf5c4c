#pragma once
// Reading the labels that tie containers and images to universes and to the
// operations that made them.

#include "common/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace zandrel::lifecycle {

// Config.Labels.<key> of an inspect document, when it is a string.
std::optional<std::string> container_label(const json& doc, std::string_view key);
// Labels.<key> of an image list entry, when it is a string.
std::optional<std::string> image_label(const json& entry, std::string_view key);
// Whether the container carries `universe` as its universe label, byte for byte.
bool labelled_for(const json& doc, const std::string& universe);

}  // namespace zandrel::lifecycle
