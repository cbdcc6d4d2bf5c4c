#pragma once
// The inventory report: Podman's own container list, passed through.

#include "common/json.h"
#include "common/result.h"

namespace zandrel::inventory {

// {"containers": <what `podman ps --all --format json` printed>,
//  "store": "default rootful Podman"}
Result<json> report();

}  // namespace zandrel::inventory
