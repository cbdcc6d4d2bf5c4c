/*
 * Closes a transfer from the destination's outcome document. complete looks up the authorization
 * and asks completion_start whether this is a first completion or a retry by the operation that
 * already completed it. A first completion checks the reservation, the outcome's binding and the
 * source container, then commits the authorization's final state and the reservation's move in one
 * transaction. After the commit the outcome is copied beside the checkpoint's artifacts. If that
 * write fails, the commit stands, and a retry by the same operation writes the missing copy
 * through keep_missing_evidence_copy. completion_result builds the answer from the stored row for
 * both paths.
 */
#include "ops/transfer/complete.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "host/container_state.h"
#include "host/sha256.h"
#include "ops/transfer/completion_checks.h"
#include "ops/transfer/outcome_binding.h"
#include "store/handoff_files.h"
#include "store/host_uuid.h"
#include "store/private_files.h"
#include "store/reservation.h"

namespace zandrel::transfer {
namespace {

// Chosen by completion_result when the authorization state is kCompletedRestored.
constexpr const char* kRestoredNote =
    "the source is transferred: it stays reserved and refuses generic operations; migration_retire_source removes "
    "its stopped container";
// Chosen for every other authorization state that completion_result is given.
constexpr const char* kNotRestoredNote =
    "the authorization ended without a restore: the reservation is checkpointed again and may be authorized again "
    "to its recorded destination; no release exists in this version";

// The outcome's copy kept with the checkpoint's evidence.
std::string evidence_copy(const store::Layout& layout, const store::Authorization& a) {
  // For authorization ID X the copy is outcome-X.json in the checkpoint's migration folder. Each
  // authorization of the same checkpoint therefore gets its own file.
  return join_path(layout.migration(a.checkpoint_operation_id), "outcome-" + a.authorization_id + ".json");
}

Status write_evidence_copy(const store::Layout& layout, const store::Authorization& a, std::string_view outcome) {
  auto written = store::write_private(evidence_copy(layout, a), outcome);
  // The message tells the caller that the database change already committed and that retrying the
  // same operation writes the copy.
  if (!written)
    return error("The completion is recorded, but the outcome could not be kept with the checkpoint's evidence: " +
                 written.error().message + "; a retry of this operation writes it");
  return ok_status();
}

// A completion whose copy could not be written was still committed: its
// retry writes the copy when it is missing, so the evidence is never left
// only in the database.
Status keep_missing_evidence_copy(const journal::Context& ctx, const store::Authorization& a) {
  // No outcome recorded for the authorization means there is nothing to copy, which is not an
  // error.
  ZANDREL_ASSIGN(auto outcome, store::recorded_outcome(ctx.db, a.authorization_id));
  if (!outcome) return ok_status();
  ZANDREL_ASSIGN(store::FileProbe kept, store::regular_file(evidence_copy(ctx.layout, a)));
  // An existing file is left as it is; its content is not compared with the recorded outcome.
  if (kept.exists) return ok_status();
  // The copy is rewritten from the outcome text stored in the database.
  return write_evidence_copy(ctx.layout, a, *outcome);
}

// The outcome document in the authorization's inbox folder, when it binds to
// exactly this handoff; its digest is in the refusal when it does not.
Result<store::Document> bound_outcome(const journal::Context& ctx, const store::Authorization& a,
                                      const std::string& host_uuid) {
  // The result has two layers: an error means the document was unusable, and an empty value means
  // no outcome file is present.
  auto document = store::read_document(ctx.layout.inbox_entry(a.authorization_id), store::kOutcomeFile);
  if (!document)
    return failure("The outcome document is unusable: " + document.error().message + "; nothing was changed",
                   json::object());
  if (!*document)
    return failure("No outcome document for this authorization in the inbox; the source stays reserved",
                   json{{"authorization_id", a.authorization_id}});
  // outcome_mismatches lists each way the document fails to match this authorization and host; an
  // empty list means it binds.
  const std::vector<std::string> mismatches = outcome_mismatches((*document)->value, a, host_uuid);
  if (mismatches.empty()) return std::move(**document);
  // The digest is computed only on this refusal path, so the details identify exactly which
  // document was rejected.
  ZANDREL_ASSIGN(std::string outcome_sha256, host::sha256_bytes((*document)->bytes));
  return failure("The outcome does not bind to this authorization; nothing was changed",
                 json{{"mismatches", mismatches}, {"outcome_sha256", outcome_sha256}, {"authorization", a.view()}});
}

}  // namespace

Result<json> completion_result(const journal::Context& ctx, const std::string& universe_uuid,
                               const store::Authorization& authorization, const universe::Lookup& inspection,
                               bool resumed) {
  // Without a recorded outcome, outcome stays an empty object and each member_or_null below yields
  // null.
  ZANDREL_ASSIGN(auto outcome_text, store::recorded_outcome(ctx.db, authorization.authorization_id));
  json outcome = json::object();
  if (outcome_text) {
    ZANDREL_ASSIGN(outcome, parse_json(*outcome_text));
  }
  ZANDREL_ASSIGN(auto held, store::reservation(ctx.db, universe_uuid));
  // Any authorization state other than kCompletedRestored, including issued, gets the not-restored
  // note.
  const bool restored = authorization.state == store::kCompletedRestored;
  return json{{"status", "verified"},
              {"operation", "migration_complete_transfer"},
              {"universe_uuid", universe_uuid},
              {"authorization_id", authorization.authorization_id},
              {"handoff_sha256", authorization.handoff_sha256},
              {"outcome_sha256", authorization.outcome_sha256 ? json(*authorization.outcome_sha256) : json(nullptr)},
              {"destination_host_uuid", authorization.destination_host_uuid},
              {"destination_result", member_or_null(outcome, "result")},
              {"restored_container_id", member_or_null(outcome, "restored_container_id")},
              {"destination_operation_id", member_or_null(outcome, "destination_operation_id")},
              {"container_id", held ? json(held->container_id) : json(nullptr)},
              {"source_observed", inspection ? host::state_view(*inspection) : json(nullptr)},
              {"reservation", {{"state", held ? json(held->state) : json(nullptr)}}},
              {"authorization", {{"state", authorization.state}}},
              {"resumed_after_interruption", resumed},
              {"note", restored ? kRestoredNote : kNotRestoredNote}};
}

Result<json> complete(const journal::Context& ctx, const journal::Attempt& attempt, const AuthorizationRequest& request,
                      const universe::Lookup& inspection) {
  const std::string& universe = attempt.universe_uuid;
  const std::string& id = request.authorization_id;
  ZANDREL_ASSIGN(std::string host_uuid, store::host_uuid(ctx.db));
  ZANDREL_ASSIGN(auto authorization, store::authorization_by(ctx.db, store::AuthorizationKey::authorization_id, id));
  // A missing authorization and one from another universe are refused alike, before the completion
  // state is inspected.
  ZANDREL_TRY(authorization_of(authorization, universe, id));
  ZANDREL_ASSIGN(CompletionStart start, completion_start(*authorization, attempt.operation_id));
  if (start == CompletionStart::answer_again) {
    // This operation committed the completion and failed after it.
    ZANDREL_TRY(keep_missing_evidence_copy(ctx, *authorization));
    return completion_result(ctx, universe, *authorization, inspection, true);
  }

  // For a first completion, the checks run in this order: reservation, outcome binding, then the
  // source container. A refusal at any step changes nothing.
  ZANDREL_ASSIGN(auto held, store::reservation(ctx.db, universe));
  ZANDREL_TRY(holds_authorization(held, id));
  ZANDREL_ASSIGN(store::Document outcome, bound_outcome(ctx, *authorization, host_uuid));
  ZANDREL_TRY(source_not_run_since(inspection, *held));

  // The digest covers the raw outcome bytes, the same bytes later written as the evidence copy.
  ZANDREL_ASSIGN(std::string outcome_sha256, host::sha256_bytes(outcome.bytes));
  const auto at = static_cast<std::int64_t>(now());
  const CompletionRecord record = completion_record(outcome.value, id, outcome_sha256, at);
  store::Completion completion{.state = record.authorization_state,
                               .outcome = {},
                               .outcome_sha256 = outcome_sha256,
                               .operation_id = attempt.operation_id,
                               .at = at};
  // The outcome bytes must be valid UTF-8 to be stored as text. A failure here returns before the
  // transaction, so nothing is recorded.
  ZANDREL_ASSIGN(completion.outcome, strict_utf8(outcome.bytes));
  {
    ZANDREL_ASSIGN(auto tx, db::Transaction::begin(ctx.db));
    // The authorization's completion and the reservation's move commit together or not at all.
    ZANDREL_TRY(store::complete_authorization(ctx.db, id, completion));
    ZANDREL_TRY(store::merge_state(ctx.db, universe, record.reservation_state, record.reservation_patch));
    ZANDREL_TRY(tx.commit());
  }

  // Written only after the commit; a failure here returns an error although the completion stands,
  // and the answer_again path handles the retry.
  ZANDREL_TRY(write_evidence_copy(ctx.layout, *authorization, outcome.bytes));
  // Re-read so the answer reflects the committed state and outcome digest rather than the row read
  // before completion.
  ZANDREL_ASSIGN(auto completed, store::authorization_by(ctx.db, store::AuthorizationKey::authorization_id, id));
  if (!completed) return error("Authorization disappeared");
  return completion_result(ctx, universe, *completed, inspection, false);
}

}  // namespace zandrel::transfer
