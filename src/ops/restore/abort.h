#pragma once
// migration_restore_abort: the destination records that it will never
// restore an authorization, so that the source can take its universe back.
// It never removes a running or verified universe; it removes only a
// stopped container the held claim created (after proving, with
// reclaim_processes, that no process of the failed attempt is left), or
// declines an authorization this host never claimed. Whatever it may have
// done when a later step fails is reported as an uncertain effect and the
// claim stays open for a retry.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/restore/requests.h"
#include "store/claim.h"
#include "universe/perform.h"

#include <string>

namespace zandrel::restore {

inline constexpr const char* kAbortNote =
    "this host recorded that it will not restore this authorization; completing the transfer on the source with this "
    "outcome ends the authorization";

// Refuses while the restore scope of the held claim still runs: its command
// may be restoring (and holding the container's lock).
Status claim_scope_finished(const journal::Context& ctx, const journal::Attempt& attempt, const AbortRequest& request);

Result<json> abort(const journal::Context& ctx, const journal::Attempt& attempt, const AbortRequest& request,
                   const universe::Lookup& inspection);

// The answer for a closed claim; publishes its outcome first.
Result<json> abort_result(const store::Layout& layout, const std::string& universe_uuid, const store::Claim& claim,
                          const std::string& action);

}  // namespace zandrel::restore
