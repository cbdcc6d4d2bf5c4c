#pragma once
// migration_release and migration_abandon: the two ends of a reservation
// that never led to a transfer. Release gives the stopped reserved
// container back to the generic operations (its checkpointed memory stays
// for a local restore); abandon gives up a reservation whose container is
// gone and keeps the universe UUID refused. Each changes exactly one
// reservation row, and never Podman, the artifacts or an authorization.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/recovery/requests.h"
#include "universe/perform.h"

namespace zandrel::recovery {

Result<json> release(const journal::Context& ctx, const journal::Attempt& attempt, const CheckpointRequest& request,
                     const universe::Lookup& inspection);

Result<json> abandon(const journal::Context& ctx, const journal::Attempt& attempt, const CheckpointRequest& request,
                     const universe::Lookup& inspection);

}  // namespace zandrel::recovery
