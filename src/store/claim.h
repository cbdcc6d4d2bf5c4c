#pragma once
// A restore claim: the destination's durable promise about one transfer
// authorization (restoring, restored, or never restored here). One claim per
// authorization ID; written before any Podman state of the restore exists.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::store {

struct Claim {
  std::string authorization_id;
  std::string operation_id;
  std::string universe_uuid;
  std::string handoff;
  std::string handoff_sha256;
  std::string source_host_uuid;
  std::string source_container_id;
  std::string image_id;
  std::string state;  // restoring, restore_failed, restored, not_restored
  std::optional<std::string> container_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> outcome;
  std::optional<std::string> outcome_sha256;
  std::optional<std::string> detail;

  // The JSON form: every column but the handoff and outcome texts; `detail`
  // only when it is a JSON object, else null.
  json view() const;
};

// Column list of every full-row read, in table order.
inline constexpr const char* kClaimColumns =
    "authorization_id,operation_id,universe_uuid,handoff,handoff_sha256,source_host_uuid,source_container_id,image_id,"
    "state,container_id,created_at,updated_at,outcome,outcome_sha256,detail";

// Maps a row of kClaimColumns; a column of the wrong type is an error.
Result<Claim> claim_row(const db::Statement& row);

Result<std::optional<Claim>> claim(const db::Connection& db, const std::string& authorization_id);
// The universe's claims as views, oldest first.
Result<json> claims_view(const db::Connection& db, const std::string& universe_uuid);
// The view of the universe's oldest claim in restoring or restore_failed.
Result<std::optional<json>> unresolved_claim(const db::Connection& db, const std::string& universe_uuid);
// The migration_restore operations of the universe's restored claims that
// name this container, oldest first.
Result<std::vector<std::string>> restored_claim_operations(const db::Connection& db, const std::string& universe_uuid,
                                                           const std::string& container_id);
// The universe's unresolved claims (restoring, restore_failed) other than
// the one for `authorization_id`, as (authorization ID, state) pairs.
Result<std::vector<std::pair<std::string, std::string>>> other_unresolved_claims(const db::Connection& db,
                                                                                 const std::string& universe_uuid,
                                                                                 const std::string& authorization_id);
// Whether any restored claim names this container.
Result<bool> restored_claim_exists(const db::Connection& db, const std::string& container_id);
// Inserts a new claim with the record's state, created_at (also its
// updated_at) and detail; no container and no outcome yet. The primary key
// refuses a second claim for the same authorization.
Status insert_claim(const db::Connection& db, const Claim& c);
// Sets the state, the container ID when given (a stored one is never
// cleared), and copies every key of `patch` (when an object) into the
// detail. "Restore claim not found" when there is no claim.
Status merge_claim(const db::Connection& db, const std::string& authorization_id, const std::string& state,
                   const std::optional<std::string>& container_id, const json& patch);
// Stores the outcome document text with its SHA-256.
Status set_outcome(const db::Connection& db, const std::string& authorization_id, const std::string& outcome_text);

}  // namespace zandrel::store
