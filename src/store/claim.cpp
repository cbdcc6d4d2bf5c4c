/*
 * Reads and writes rows of migration_restore_claims. claim_row maps one full row, selected with
 * kClaimColumns, into a Claim; the single-claim, per-universe and unresolved lookups build on it,
 * while the restored and other-unresolved queries select only the columns they return. Views leave
 * out the handoff and outcome texts and keep the detail only when it parses to a JSON object.
 * insert_claim creates a row with no container or outcome, merge_claim reads the current row and
 * then rewrites its state, container and merged detail, and set_outcome stores the outcome text
 * beside its digest.
 */
#include "store/claim.h"

#include "common/clock.h"
#include "host/sha256.h"
#include "store/stored_json.h"

namespace zandrel::store {
namespace {

// A missing value becomes JSON null, so the view always carries the key.
json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// Detail that is absent, does not parse, or is not an object (such as "[]" or "7") starts over as
// {}, so merge_claim always has an object to add keys to.
json object_or_empty(const std::optional<std::string>& detail) {
  json value = stored_json(detail);
  return value.is_object() ? value : json::object();
}

}  // namespace

// The handoff and outcome texts stay out; only their digests appear.
json Claim::view() const {
  json stored_detail = stored_json(detail);
  return json{{"authorization_id", authorization_id},
              {"operation_id", operation_id},
              {"universe_uuid", universe_uuid},
              {"handoff_sha256", handoff_sha256},
              {"source_host_uuid", source_host_uuid},
              {"source_container_id", source_container_id},
              {"image_id", image_id},
              {"state", state},
              {"container_id", optional_text(container_id)},
              {"outcome_sha256", optional_text(outcome_sha256)},
              {"created_at", created_at},
              {"updated_at", updated_at},
              {"detail", stored_detail.is_object() ? stored_detail : json(nullptr)}};
}

// Indices follow the order of kClaimColumns. Each ZANDREL_ASSIGN returns at the first failure, so
// a wrongly typed column (for example text such as 'noon' in created_at at index 10) fails the
// whole read instead of leaving a default.
Result<Claim> claim_row(const db::Statement& row) {
  Claim c;
  ZANDREL_ASSIGN(c.authorization_id, row.text(0));
  ZANDREL_ASSIGN(c.operation_id, row.text(1));
  ZANDREL_ASSIGN(c.universe_uuid, row.text(2));
  ZANDREL_ASSIGN(c.handoff, row.text(3));
  ZANDREL_ASSIGN(c.handoff_sha256, row.text(4));
  ZANDREL_ASSIGN(c.source_host_uuid, row.text(5));
  ZANDREL_ASSIGN(c.source_container_id, row.text(6));
  ZANDREL_ASSIGN(c.image_id, row.text(7));
  ZANDREL_ASSIGN(c.state, row.text(8));
  ZANDREL_ASSIGN(c.container_id, row.optional_text(9));
  ZANDREL_ASSIGN(c.created_at, row.integer(10));
  ZANDREL_ASSIGN(c.updated_at, row.integer(11));
  ZANDREL_ASSIGN(c.outcome, row.optional_text(12));
  ZANDREL_ASSIGN(c.outcome_sha256, row.optional_text(13));
  ZANDREL_ASSIGN(c.detail, row.optional_text(14));
  return c;
}

// No matching row reads as nullopt, not as an error.
Result<std::optional<Claim>> claim(const db::Connection& db, const std::string& authorization_id) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, std::string("SELECT ") + kClaimColumns +
                                                           " FROM migration_restore_claims WHERE authorization_id=?1"));
  stmt.bind(1, authorization_id);
  return db::optional_row<Claim>(stmt, claim_row);
}

// authorization_id breaks ties between claims created in the same second, which keeps the order
// stable.
Result<json> claims_view(const db::Connection& db, const std::string& universe_uuid) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, std::string("SELECT ") + kClaimColumns +
                                                           " FROM migration_restore_claims WHERE universe_uuid=?1 "
                                                           "ORDER BY created_at, authorization_id"));
  stmt.bind(1, universe_uuid);
  ZANDREL_ASSIGN(std::vector<Claim> claims, db::all_rows<Claim>(stmt, claim_row));
  json views = json::array();
  for (const Claim& c : claims) views.push_back(c.view());
  return views;
}

// Ordering by created_at picks the oldest unresolved claim, not the latest inserted: with
// restore_failed at 300 and restoring at 200, the one at 200 is returned.
Result<std::optional<json>> unresolved_claim(const db::Connection& db, const std::string& universe_uuid) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, std::string("SELECT ") + kClaimColumns +
                                                           " FROM migration_restore_claims WHERE universe_uuid=?1 AND "
                                                           "state IN ('restoring','restore_failed') ORDER BY "
                                                           "created_at LIMIT 1"));
  stmt.bind(1, universe_uuid);
  ZANDREL_ASSIGN(std::optional<Claim> c, db::optional_row<Claim>(stmt, claim_row));
  return c ? std::optional<json>(c->view()) : std::nullopt;
}

// Steps until the statement reports no more rows; an error from step or from reading the column
// ends the loop with that error.
Result<std::vector<std::string>> restored_claim_operations(const db::Connection& db, const std::string& universe_uuid,
                                                           const std::string& container_id) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db,
                                                   "SELECT operation_id FROM migration_restore_claims WHERE "
                                                   "universe_uuid=?1 AND container_id=?2 AND state='restored' "
                                                   "ORDER BY created_at, authorization_id"));
  stmt.bind_all(universe_uuid, container_id);
  std::vector<std::string> operations;
  for (;;) {
    ZANDREL_ASSIGN(bool row, stmt.step());
    if (!row) return operations;
    ZANDREL_ASSIGN(std::string operation_id, stmt.text(0));
    operations.push_back(std::move(operation_id));
  }
}

// authorization_id<>?2 leaves out the caller's own claim. There is no ORDER BY, so the pairs come
// back in no defined order.
Result<std::vector<std::pair<std::string, std::string>>> other_unresolved_claims(const db::Connection& db,
                                                                                 const std::string& universe_uuid,
                                                                                 const std::string& authorization_id) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db,
                                                   "SELECT authorization_id,state FROM migration_restore_claims "
                                                   "WHERE universe_uuid=?1 AND authorization_id<>?2 AND state IN "
                                                   "('restoring','restore_failed')"));
  stmt.bind_all(universe_uuid, authorization_id);
  std::vector<std::pair<std::string, std::string>> claims;
  for (;;) {
    ZANDREL_ASSIGN(bool row, stmt.step());
    if (!row) return claims;
    ZANDREL_ASSIGN(std::string id, stmt.text(0));
    ZANDREL_ASSIGN(std::string state, stmt.text(1));
    claims.emplace_back(std::move(id), std::move(state));
  }
}

// Unlike restored_claim_operations, this check spans every universe.
Result<bool> restored_claim_exists(const db::Connection& db, const std::string& container_id) {
  return db::query_exists(
      db, "SELECT EXISTS(SELECT 1 FROM migration_restore_claims WHERE container_id=?1 AND state='restored')",
      container_id);
}

// VALUES is positional and follows the table's column order. ?10 fills both created_at and
// updated_at, and container_id, outcome and outcome_sha256 start as NULL.
Status insert_claim(const db::Connection& db, const Claim& c) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db,
                                                   "INSERT INTO migration_restore_claims "
                                                   "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,NULL,?10,?10,NULL,NULL,?11)"));
  return stmt
      .bind_all(c.authorization_id, c.operation_id, c.universe_uuid, c.handoff, c.handoff_sha256, c.source_host_uuid,
                c.source_container_id, c.image_id, c.state, c.created_at, c.detail)
      .run();
}

// Reads the claim first, both to report "Restore claim not found" and to get the detail to merge
// into. The merge is shallow: each top-level key of the patch replaces the whole value, so
// {"a":1,"b":{"c":2}} patched with {"b":3} becomes {"a":1,"b":3}. A patch that is not an object
// changes nothing in the detail.
Status merge_claim(const db::Connection& db, const std::string& authorization_id, const std::string& state,
                   const std::optional<std::string>& container_id, const json& patch) {
  ZANDREL_ASSIGN(auto current, claim(db, authorization_id));
  if (!current) return error("Restore claim not found");
  json detail = object_or_empty(current->detail);
  if (patch.is_object())
    for (auto it = patch.begin(); it != patch.end(); ++it) detail[it.key()] = it.value();
  // COALESCE keeps the stored container when ?3 is NULL, so a container is never cleared.
  // created_at is left untouched while updated_at takes now().
  ZANDREL_ASSIGN(auto stmt,
                 db::Statement::prepare(db,
                                        "UPDATE migration_restore_claims SET state=?2, container_id=COALESCE(?3, "
                                        "container_id), updated_at=?4, detail=?5 WHERE authorization_id=?1"));
  return stmt.bind_all(authorization_id, state, container_id, now(), dump_compact(detail)).run();
}

// The digest is taken over the exact text, so the stored pair always agrees. If hashing fails,
// nothing is written. The state is not changed here.
Status set_outcome(const db::Connection& db, const std::string& authorization_id, const std::string& outcome_text) {
  ZANDREL_ASSIGN(std::string digest, host::sha256_bytes(outcome_text));
  ZANDREL_ASSIGN(auto stmt,
                 db::Statement::prepare(db,
                                        "UPDATE migration_restore_claims SET outcome=?2, outcome_sha256=?3 WHERE "
                                        "authorization_id=?1"));
  return stmt.bind_all(authorization_id, outcome_text, digest).run();
}

}  // namespace zandrel::store
