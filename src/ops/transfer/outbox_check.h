#pragma once
// Re-hashing what a transfer authorization published in the outbox.

#include "common/json.h"
#include "common/result.h"
#include "store/layout.h"

namespace zandrel::transfer {

// The outbox check object for the stored result of an authorization: for the
// archive, the manifest and the handoff in outbox/<authorization_id>/,
// whether each is present, its digest, and whether it matches the digest the
// result recorded.
Result<json> verify_outbox(const store::Layout& layout, const json& authorize_result);

}  // namespace zandrel::transfer
