/*
 * Builds, stores and publishes the destination's outcome document. outcome_text composes the
 * document from a claim, the deciding operation and an observation. close merges the not_restored
 * state and its detail into the claim and stores the outcome text in one transaction. It then
 * reads the claim again and publishes it. publish_outcome writes only the claim's recorded text,
 * checked against its recorded hash, so the claim in the database is the source and the outbox
 * file is derived from it.
 */
#include "ops/restore/outcome.h"

#include "common/clock.h"
#include "common/files.h"
#include "store/handoff_files.h"

namespace zandrel::restore {

Result<std::string> outcome_text(const store::Claim& claim, const std::string& decided_by_operation,
                                 const std::string& result, const std::optional<std::string>& restored_container_id,
                                 const json& destination_observation, std::int64_t decided_at) {
  // The handoff is parsed only for destination_host_uuid. A stored handoff that is not valid JSON
  // fails the whole document.
  ZANDREL_ASSIGN(json handoff, parse_json(claim.handoff));
  const json document{{"format", store::kOutcomeFormat},
                      {"authorization_id", claim.authorization_id},
                      {"handoff_sha256", claim.handoff_sha256},
                      {"universe_uuid", claim.universe_uuid},
                      {"source_host_uuid", claim.source_host_uuid},
                      {"destination_host_uuid", member_or_null(handoff, "destination_host_uuid")},
                      {"destination_operation_id", decided_by_operation},
                      {"claim_operation_id", claim.operation_id},
                      {"result", result},
                      {"restored_container_id", restored_container_id ? json(*restored_container_id) : json(nullptr)},
                      {"destination_observation", destination_observation},
                      {"claimed_at", claim.created_at},
                      {"decided_at", decided_at}};
  return dump_document(document);
}

Result<json> publish_outcome(const store::Layout& layout, const store::Claim& claim) {
  // Both the text and its hash must be recorded, because publish_text is given the hash to check
  // the written file against.
  if (!claim.outcome) return error("No recorded outcome");
  if (!claim.outcome_sha256) return error("No recorded outcome hash");
  const std::string dir = layout.outbox_entry(claim.authorization_id);
  ZANDREL_TRY(store::private_dir(dir));
  const std::string file = join_path(dir, store::kOutcomeFile);
  ZANDREL_ASSIGN(bool published, store::publish_text(file, *claim.outcome, *claim.outcome_sha256));
  // publish_text reporting false means the file now in the outbox does not hash to the recorded
  // value.
  if (!published) return error("The outcome written to the outbox does not hash to the recorded value");
  return json{{"file", file}, {"sha256", *claim.outcome_sha256}, {"bytes", claim.outcome->size()}};
}

// Turns an absent claim into an error that carries the caller's own message, so each call site
// says which step found it missing.
Result<store::Claim> claim_now(const db::Connection& db, const std::string& authorization_id, const char* message) {
  ZANDREL_ASSIGN(auto found, store::claim(db, authorization_id));
  if (!found) return error(message);
  return std::move(*found);
}

Result<store::Claim> close(const journal::Context& ctx, const std::string& authorization_id,
                           const std::string& closing_operation_id,
                           const std::optional<std::string>& removed_container_id, const json& detail_patch,
                           const json& observation) {
  // One timestamp serves as closed_at in the detail and as decided_at in the outcome, so the two
  // always agree.
  const auto closed_at = static_cast<std::int64_t>(now());
  // A patch that is not an object is replaced by an empty one. Caller keys named
  // closed_by_operation, closed_at or removed_container_id are overwritten by the next three
  // lines.
  json patch = detail_patch.is_object() ? detail_patch : json::object();
  patch["closed_by_operation"] = closing_operation_id;
  patch["closed_at"] = closed_at;
  patch["removed_container_id"] = removed_container_id ? json(*removed_container_id) : json(nullptr);
  {
    // The state change and the outcome text are written inside one transaction, so they are
    // committed together.
    ZANDREL_ASSIGN(auto tx, db::Transaction::begin(ctx.db));
    ZANDREL_TRY(store::merge_claim(ctx.db, authorization_id, "not_restored", std::nullopt, patch));
    // Read back inside the transaction so the outcome is built from the merged claim, including
    // the detail just added.
    ZANDREL_ASSIGN(store::Claim claim, claim_now(ctx.db, authorization_id, "Restore claim not found"));
    ZANDREL_ASSIGN(std::string text,
                   outcome_text(claim, closing_operation_id, "not_restored", std::nullopt, observation, closed_at));
    ZANDREL_TRY(store::set_outcome(ctx.db, authorization_id, text));
    ZANDREL_TRY(tx.commit());
  }
  // Read again after the commit so the publish sees the stored outcome together with its hash.
  ZANDREL_ASSIGN(store::Claim closed, claim_now(ctx.db, authorization_id, "Restore claim disappeared"));
  // The publish runs after the commit. If it fails, the error is returned but the claim stays
  // closed, and current_outcome can republish it later.
  ZANDREL_TRY(publish_outcome(ctx.layout, closed));
  return closed;
}

}  // namespace zandrel::restore
