/*
 * Answers two yes/no questions about a universe's container from the migration tables. Each
 * question is one SQL EXISTS over the live table OR-ed with its archive or history table, so a
 * record that was moved to history still counts. The shared helper creates the schema before
 * querying. A database that never held a migration therefore answers false instead of failing on
 * missing tables.
 */
#include "migration/ownership.h"

#include "migration/schema.h"

namespace zandrel::migration {
namespace {

Result<bool> exists(const db::Connection& db, const char* sql, const std::string& universe_uuid,
                    const std::string& container_id) {
  ZANDREL_TRY(ensure_schema(db));
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, sql));
  stmt.bind_all(universe_uuid, container_id);
  ZANDREL_ASSIGN(bool row, stmt.step());
  // A SELECT EXISTS(...) always yields exactly one row, so a missing row is reported as an error
  // rather than read as false.
  if (!row) return error("Existence query returned no row");
  ZANDREL_ASSIGN(std::int64_t value, stmt.integer(0));
  return value != 0;
}

}  // namespace

Result<bool> collected_absent(const db::Connection& db, const std::string& universe_uuid,
                              const std::string& container_id) {
  // Only collections that recorded container_absent_at_collection=1 count. A collection that found
  // the container present does not end its ownership.
  return exists(db,
                "SELECT EXISTS(SELECT 1 FROM migration_universe_tombstones WHERE universe_uuid=?1 AND container_id=?2 "
                "AND container_absent_at_collection=1) OR EXISTS(SELECT 1 FROM migration_collection_history WHERE "
                "universe_uuid=?1 AND container_id=?2 AND container_absent_at_collection=1)",
                universe_uuid, container_id);
}

Result<bool> transferred_away(const db::Connection& db, const std::string& universe_uuid,
                              const std::string& container_id) {
  return exists(db,
                "SELECT EXISTS(SELECT 1 FROM migration_reservations WHERE universe_uuid=?1 AND container_id=?2 AND "
                "state='transferred') OR EXISTS(SELECT 1 FROM migration_reservation_history WHERE universe_uuid=?1 AND "
                "container_id=?2 AND state='transferred')",
                universe_uuid, container_id);
}

}  // namespace zandrel::migration
