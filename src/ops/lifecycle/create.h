#pragma once
// Create: one network-disabled container for a new universe, from a local
// image that is never pulled, labelled with the universe and the operation
// that made it. A retry of the same operation adopts only its own container.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/lifecycle/requests.h"
#include "universe/perform.h"

#include <string>

namespace zandrel::lifecycle {

Result<json> create(const journal::Context& ctx, const journal::Attempt& attempt, const CreateRequest& request,
                    const universe::Lookup& inspection);

// The result of a verified create (and the core of a clone's result), from
// the new container's inspect document.
json create_result(const json& doc, const std::string& universe_uuid);

}  // namespace zandrel::lifecycle
