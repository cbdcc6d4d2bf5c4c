#pragma once
// The verdicts of a completion, each a pure function of what the operation
// read (the authorization, the reservation, the universe's container): which
// refusal applies, if any, and what completion records. The outcome
// document's own binding is judged in outcome_binding.h.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "store/authorization.h"
#include "store/reservation.h"
#include "universe/perform.h"

namespace zandrel::transfer {

// The authorization must exist and belong to the universe.
Status authorization_of(const std::optional<store::Authorization>& a, const std::string& universe_uuid,
                        const std::string& authorization_id);

// An authorization already completed is answered again only to the
// operation that completed it (a retry after an interruption); any other
// operation is refused.
enum class CompletionStart { complete, answer_again };
Result<CompletionStart> completion_start(const store::Authorization& a, const std::string& operation_id);

// The reservation must be transfer_authorized and hold this authorization.
Status holds_authorization(const std::optional<store::Reservation>& held, const std::string& authorization_id);

// The checkpointed source is what the destination restored: one that ran
// again, or another container under its name, is an activity the transfer
// never authorized. An absent one does not block.
Status source_not_run_since(const universe::Lookup& inspection, const store::Reservation& held);

// What completion records: the authorization's final state, and the patch
// that moves the reservation on (to transferred for a restored outcome, back
// to checkpointed without the authorization otherwise).
struct CompletionRecord {
  const char* authorization_state;
  const char* reservation_state;
  json reservation_patch;
};
CompletionRecord completion_record(const json& outcome, const std::string& authorization_id,
                                   const std::string& outcome_sha256, std::int64_t at);

}  // namespace zandrel::transfer
