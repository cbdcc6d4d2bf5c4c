#pragma once

#include "common/json.h"
#include "common/result.h"

namespace zandrel::transfer {

// Podman's list of every container ("ps --all --format json", 30-second
// bound); "Invalid inventory" when the answer is not a JSON array.
Result<json> all_containers();

}  // namespace zandrel::transfer
