#pragma once
// migration_authorize_transfer: the only step that lets a checkpoint leave
// the source host. It re-proves the checkpoint (artifacts re-hashed, the
// source observed checkpointed and stopped, the manifest against the
// reservation, room in the outbox), records the authorization durably, and
// only then publishes the archive, the manifest and, last, the handoff
// document in outbox/<authorization_id>/.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/transfer/requests.h"
#include "universe/perform.h"

namespace zandrel::transfer {

inline constexpr const char* kTransferAuthority =
    "The handoff permits a restore only on the named destination host, which checks it against its own journal and "
    "the bytes it hashes. The source stays reserved until a verified destination outcome bound to this handoff is "
    "completed; an unreachable destination leaves it held.";

Result<json> authorize(const journal::Context& ctx, const journal::Attempt& attempt, const AuthorizeRequest& request,
                       const universe::Lookup& inspection);

}  // namespace zandrel::transfer
