// The JSON documents Podman 4.3.1 prints, member for member and in its order.
#pragma once

#include <nlohmann/json.hpp>

#include "podman/store.h"

namespace zandrel::testhost::podman {

using ordered_json = nlohmann::ordered_json;

// One element of `container inspect` (with SizeRw/SizeRootFs when `with_size`).
ordered_json inspect_document(Store& store, const json& container, bool with_size);
// One element of `ps --all --format json`.
ordered_json ps_entry(Store& store, const json& container);
// One element of `images --all --format json`.
ordered_json image_entry(Store& store, const json& image);

// Inspect's Config.StopSignal: a name by default; a number when the host's
// config.json (or the container's options) says "stop_signal_format": "number",
// which is what Podman 4.x itself prints.
ordered_json stop_signal_value(const json& container);

}  // namespace zandrel::testhost::podman
