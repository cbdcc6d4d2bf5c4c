#pragma once
// Re-hashing the outcome document a verified restore or abort published.

#include "common/json.h"
#include "common/result.h"
#include "store/layout.h"

namespace zandrel::restore {

// Whether outbox/<authorization_id>/outcome.json is present and still hashes
// to the `outcome`.`sha256` the historical result recorded.
Result<json> verify_outcome(const store::Layout& layout, const json& historical_result);

}  // namespace zandrel::restore
