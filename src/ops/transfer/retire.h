#pragma once
// migration_retire_source: after a verified restore elsewhere, removes the
// stopped, checkpointed source container the transfer kept until then. The
// reservation stays transferred (it keeps refusing generic operations and
// the reuse of the universe UUID here), and the checkpoint's evidence stays.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/transfer/requests.h"
#include "universe/perform.h"

namespace zandrel::transfer {

Result<json> retire(const journal::Context& ctx, const journal::Attempt& attempt, const AuthorizationRequest& request,
                    const universe::Lookup& inspection);

}  // namespace zandrel::transfer
