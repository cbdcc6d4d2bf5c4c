#pragma once
// Create: one network-disabled container for a new universe, from a local
// image that is never pulled, labelled with the universe and the operation
// that made it. A retry of the same operation adopts only its own container.

#include "common/json.h"
#include "common/result.h"
#include "lifecycle/request.h"

#include <optional>
#include <string>

namespace zandrel::lifecycle {

// `existing` is perform's lookup of the universe's container.
Result<json> create(const std::string& universe_uuid, const std::string& operation_id, const request::Create& request,
                    const std::optional<json>& existing);

// The result of a verified create (and the core of a clone's result), from
// the new container's inspect document.
json create_result(const json& doc, const std::string& universe_uuid);

// Bound of Podman's create, start, kill, rm and image rm calls, in seconds.
inline constexpr unsigned kPodmanActionBound = 30;

}  // namespace zandrel::lifecycle
