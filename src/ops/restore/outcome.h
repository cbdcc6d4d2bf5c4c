#pragma once
// The destination's answer to a handoff: the outcome document
// "zandrel-transfer-outcome/1", stored in the claim before it is published
// in outbox/<authorization_id>/outcome.json for the source to read, and the
// closing of a claim as not_restored that writes it.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "store/claim.h"
#include "store/handoff_files.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zandrel::restore {

// The document's text: pretty-printed, one final line feed. `result` is
// "restored" or "not_restored".
Result<std::string> outcome_text(const store::Claim& claim, const std::string& decided_by_operation,
                                 const std::string& result, const std::optional<std::string>& restored_container_id,
                                 const json& destination_observation, std::int64_t decided_at);

// Makes outbox/<authorization_id>/outcome.json hold the claim's recorded
// outcome (a missing or altered file is rewritten from the claim);
// {file, sha256, bytes}.
Result<json> publish_outcome(const store::Layout& layout, const store::Claim& claim);

// Closes the claim as not_restored in one transaction (the detail patch
// with closed_by_operation, closed_at and removed_container_id, and the
// outcome made from `observation`), then publishes the outcome. Returns the
// closed claim.
Result<store::Claim> close(const journal::Context& ctx, const std::string& authorization_id,
                           const std::string& closing_operation_id,
                           const std::optional<std::string>& removed_container_id, const json& detail_patch,
                           const json& observation);

// The claim as it is now; "<message>" when it is gone.
Result<store::Claim> claim_now(const db::Connection& db, const std::string& authorization_id, const char* message);

}  // namespace zandrel::restore
