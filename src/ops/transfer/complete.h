#pragma once
// migration_complete_transfer: the source closes a transfer from the
// destination's outcome document in inbox/<authorization_id>/outcome.json.
// An outcome bound to exactly this handoff either records the universe as
// transferred (restored) or ends the authorization and returns the
// reservation to checkpointed (not_restored); anything else changes nothing.
// The outcome's exact text is kept in the authorization row and, as
// evidence, beside the checkpoint's artifacts.

#include <string>

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/transfer/requests.h"
#include "store/authorization.h"
#include "universe/perform.h"

namespace zandrel::transfer {

Result<json> complete(const journal::Context& ctx, const journal::Attempt& attempt, const AuthorizationRequest& request,
                      const universe::Lookup& inspection);

// The completion's answer, built from what the authorization row stored, so
// that a retry answers the same way as the run that completed it.
Result<json> completion_result(const journal::Context& ctx, const std::string& universe_uuid,
                               const store::Authorization& authorization, const universe::Lookup& inspection,
                               bool resumed);

}  // namespace zandrel::transfer
