#pragma once
// Publishing a recorded authorization in outbox/<authorization_id>/: the
// archive and the manifest first, then the handoff document, so that a
// transport that sees handoff.json can rely on the other two being complete.
// Files already there and hashing right are left as they are, so a retry
// after an interruption only finishes what is missing.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "store/authorization.h"

#include <string>

namespace zandrel::transfer {

Result<json> publish(const journal::Context& ctx, const std::string& universe_uuid,
                     const store::Authorization& authorization, bool resumed);

}  // namespace zandrel::transfer
