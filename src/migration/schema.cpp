/*
 * Holds the migration schema as one SQL batch that ensure_schema executes whole on every call.
 * CREATE ... IF NOT EXISTS and INSERT OR IGNORE make each repeat a no-op for anything already
 * present. Tables created by the batch are never altered.
 */
#include "migration/schema.h"

namespace zandrel::migration {
namespace {

// Live reservations and tombstones are keyed by universe_uuid, so each universe has at most one of
// each. The history tables take many rows per universe. Collection history allows only one row per
// (universe_uuid, collected_by_operation), and the back-fill's INSERT OR IGNORE depends on that: a
// tombstone already copied is skipped on every later run. The statements run in order, so the
// history table exists before the back-fill reads the tombstones.
constexpr const char* kSchemaBatch =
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

}  // namespace

Status ensure_schema(const db::Connection& db) { return db.exec(kSchemaBatch); }

}  // namespace zandrel::migration
