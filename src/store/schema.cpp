#include "store/schema.h"

#include <string>

namespace zandrel::store {
namespace {

constexpr const char* kBaseBatch =
    "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS metadata(key TEXT PRIMARY KEY,value TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS observations(id INTEGER PRIMARY KEY,observed_at INTEGER NOT NULL,operation TEXT NOT "
    "NULL,result TEXT NOT NULL);";

constexpr const char* kJournalBatch =
    "CREATE TABLE IF NOT EXISTS operations(id TEXT PRIMARY KEY, request TEXT NOT NULL, status TEXT NOT NULL, "
    "result TEXT);\n"
    "         CREATE TABLE IF NOT EXISTS operation_attempts(id INTEGER PRIMARY KEY, operation_id TEXT NOT NULL, "
    "started_at INTEGER NOT NULL, finished_at INTEGER, outcome TEXT, detail TEXT);";

// Replays and retries read an operation's attempts by its ID; without an
// index each of those reads walks the whole attempts table, which only grows.
// An index changes no result, only how rows are found.
constexpr const char* kAttemptsByOperation =
    "CREATE INDEX IF NOT EXISTS operation_attempts_by_operation ON operation_attempts(operation_id);";

// Ownership checks ask, on every start, stop, delete and clone, whether a
// verified local restore produced the container; the few such operations are
// indexed apart so that question does not walk every operation ever recorded.
const std::string kVerifiedLocalRestores =
    std::string(
        "CREATE INDEX IF NOT EXISTS operations_verified_local_restores ON operations(id) WHERE "
        "status='verified' AND ") +
    request_kind_term("migration_restore_local") + ";";

constexpr const char* kMigrationBatch =
    "CREATE TABLE IF NOT EXISTS migration_reservations("
    "universe_uuid TEXT PRIMARY KEY, operation_id TEXT NOT NULL, container_id TEXT NOT NULL, "
    "image_id TEXT NOT NULL, source_host_uuid TEXT NOT NULL, destination_host_uuid TEXT NOT NULL, "
    "container_started_at TEXT NOT NULL, state TEXT NOT NULL, created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, detail TEXT);\n"
    "CREATE TABLE IF NOT EXISTS migration_authorizations("
    "authorization_id TEXT PRIMARY KEY, operation_id TEXT NOT NULL UNIQUE, universe_uuid TEXT NOT NULL, "
    "checkpoint_operation_id TEXT NOT NULL, destination_host_uuid TEXT NOT NULL, handoff TEXT NOT NULL, "
    "handoff_sha256 TEXT NOT NULL, state TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
    "outcome TEXT, outcome_sha256 TEXT, completed_by_operation TEXT);\n"
    "CREATE TABLE IF NOT EXISTS migration_restore_claims("
    "authorization_id TEXT PRIMARY KEY, operation_id TEXT NOT NULL, universe_uuid TEXT NOT NULL, "
    "handoff TEXT NOT NULL, handoff_sha256 TEXT NOT NULL, source_host_uuid TEXT NOT NULL, "
    "source_container_id TEXT NOT NULL, image_id TEXT NOT NULL, state TEXT NOT NULL, container_id TEXT, "
    "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, outcome TEXT, outcome_sha256 TEXT, detail TEXT);\n"
    "CREATE TABLE IF NOT EXISTS migration_reservation_history("
    "id INTEGER PRIMARY KEY, universe_uuid TEXT NOT NULL, operation_id TEXT NOT NULL, container_id TEXT NOT NULL, "
    "image_id TEXT NOT NULL, source_host_uuid TEXT NOT NULL, destination_host_uuid TEXT NOT NULL, "
    "container_started_at TEXT NOT NULL, state TEXT NOT NULL, created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, detail TEXT, archived_at INTEGER NOT NULL, archived_by_operation TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS migration_universe_tombstones("
    "universe_uuid TEXT PRIMARY KEY, class TEXT NOT NULL, class_number INTEGER NOT NULL, "
    "container_id TEXT NOT NULL, container_absent_at_collection INTEGER NOT NULL, "
    "checkpoint_operation_id TEXT NOT NULL, collected_by_operation TEXT NOT NULL, collected_at INTEGER NOT NULL, "
    "proof TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS migration_collection_history("
    "id INTEGER PRIMARY KEY, universe_uuid TEXT NOT NULL, class TEXT NOT NULL, class_number INTEGER NOT NULL, "
    "container_id TEXT NOT NULL, container_absent_at_collection INTEGER NOT NULL, "
    "checkpoint_operation_id TEXT NOT NULL, collected_by_operation TEXT NOT NULL, collected_at INTEGER NOT NULL, "
    "proof TEXT NOT NULL, UNIQUE(universe_uuid,collected_by_operation));\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS migration_collection_history_by_operation "
    "ON migration_collection_history(universe_uuid,collected_by_operation);\n"
    // Tombstones written before the history table existed get their entry.
    "INSERT OR IGNORE INTO migration_collection_history(universe_uuid,class,class_number,container_id,"
    "container_absent_at_collection,checkpoint_operation_id,collected_by_operation,collected_at,proof) "
    "SELECT universe_uuid,class,class_number,container_id,container_absent_at_collection,checkpoint_operation_id,"
    "collected_by_operation,collected_at,proof FROM migration_universe_tombstones;";

// The migration tables keep every reservation, authorization and claim a
// host ever had; lookups by universe (status, gates, ownership) and of the
// unresolved claims would otherwise read all of them.
constexpr const char* kMigrationIndexes =
    "CREATE INDEX IF NOT EXISTS migration_authorizations_by_universe "
    "ON migration_authorizations(universe_uuid,created_at);\n"
    "CREATE INDEX IF NOT EXISTS migration_restore_claims_by_universe "
    "ON migration_restore_claims(universe_uuid,created_at);\n"
    "CREATE INDEX IF NOT EXISTS migration_restore_claims_by_state ON migration_restore_claims(state,created_at);\n"
    "CREATE INDEX IF NOT EXISTS migration_reservation_history_by_universe "
    "ON migration_reservation_history(universe_uuid);";

// The collector's own records: its immutable run records, one row per
// effect an apply entered, and the reclaim attempts it reserved.
constexpr const char* kCollectorBatch =
    "CREATE TABLE IF NOT EXISTS garbage_collection_runs(operation_id TEXT PRIMARY KEY, mode TEXT NOT NULL, "
    "authorization_ref TEXT NOT NULL, collector_version TEXT NOT NULL, policy_version TEXT NOT NULL, "
    "started_at INTEGER NOT NULL, finished_at INTEGER NOT NULL, record TEXT NOT NULL);\n"
    "         CREATE TABLE IF NOT EXISTS garbage_collection_effects(operation_id TEXT NOT NULL, "
    "candidate_key TEXT NOT NULL, class TEXT NOT NULL, universe_uuid TEXT NOT NULL, applied_at INTEGER NOT NULL, "
    "result TEXT NOT NULL, PRIMARY KEY(operation_id, candidate_key));\n"
    "         CREATE TABLE IF NOT EXISTS garbage_collection_reclaim_attempts(id INTEGER PRIMARY KEY, "
    "operation_id TEXT NOT NULL, candidate_key TEXT NOT NULL, reserved_at INTEGER NOT NULL);";

}  // namespace

std::string request_kind_term(std::string_view kind) {
  return "request LIKE '%\"operation\":\"" + std::string(kind) + "\"%'";
}

Status apply_base_schema(const db::Connection& db) { return db.exec(kBaseBatch); }

Status apply_operation_schema(const db::Connection& db) {
  ZANDREL_TRY(db.exec(kJournalBatch));
  ZANDREL_TRY(db.exec(kAttemptsByOperation));
  ZANDREL_TRY(db.exec(kVerifiedLocalRestores));
  ZANDREL_TRY(db.exec(kMigrationBatch));
  ZANDREL_TRY(db.exec(kMigrationIndexes));
  return db.exec(kCollectorBatch);
}

Status apply_schema(const db::Connection& db) {
  ZANDREL_TRY(apply_base_schema(db));
  return apply_operation_schema(db);
}

}  // namespace zandrel::store
