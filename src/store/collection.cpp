/*
 * Keeps the collector's records in two tables that share one column layout.
 * migration_collection_history holds one row per universe and collecting operation, and
 * migration_universe_tombstones holds only the universe's first collection. entry_view turns a row
 * from either table into the same JSON shape; tombstone attaches the full history as occurrences;
 * collected_absent checks both tables. record_collection writes to both tables and ignores
 * duplicates, so it can be replayed.
 */
#include "store/collection.h"

#include "store/stored_json.h"

namespace zandrel::store {
namespace {

// Both tables carry these columns, so one list and one mapper serve the two reads.
constexpr const char* kEntryColumns =
    "class,class_number,container_id,container_absent_at_collection,checkpoint_operation_id,collected_by_operation,"
    "collected_at,proof";

// The stored integer flag becomes a bool, with any nonzero value counting as true. A proof that
// does not parse reads as null rather than failing the row.
Result<json> entry_view(const db::Statement& row) {
  ZANDREL_ASSIGN(std::string class_name, row.text(0));
  ZANDREL_ASSIGN(std::int64_t class_number, row.integer(1));
  ZANDREL_ASSIGN(std::string container_id, row.text(2));
  ZANDREL_ASSIGN(std::int64_t absent, row.integer(3));
  ZANDREL_ASSIGN(std::string checkpoint_operation_id, row.text(4));
  ZANDREL_ASSIGN(std::string collected_by, row.text(5));
  ZANDREL_ASSIGN(std::int64_t collected_at, row.integer(6));
  ZANDREL_ASSIGN(std::string proof, row.text(7));
  return json{{"class", class_name},
              {"class_number", class_number},
              {"container_id", container_id},
              {"container_absent_at_collection", absent != 0},
              {"checkpoint_operation_id", checkpoint_operation_id},
              {"collected_by_operation", collected_by},
              {"collected_at", collected_at},
              {"proof", stored_json(proof)}};
}

}  // namespace

// Ordering by the history's id gives oldest first.
Result<json> collection_history(const db::Connection& db, const std::string& universe_uuid) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, std::string("SELECT ") + kEntryColumns +
                                                           " FROM migration_collection_history WHERE universe_uuid=?1 "
                                                           "ORDER BY id"));
  stmt.bind(1, universe_uuid);
  ZANDREL_ASSIGN(std::vector<json> entries, db::all_rows<json>(stmt, entry_view));
  return json(std::move(entries));
}

// When there is no tombstone, the history is not read at all. If reading the history fails, the
// whole call fails.
Result<std::optional<json>> tombstone(const db::Connection& db, const std::string& universe_uuid) {
  ZANDREL_ASSIGN(auto stmt,
                 db::Statement::prepare(db, std::string("SELECT ") + kEntryColumns +
                                                " FROM migration_universe_tombstones WHERE universe_uuid=?1"));
  stmt.bind(1, universe_uuid);
  ZANDREL_ASSIGN(std::optional<json> view, db::optional_row<json>(stmt, entry_view));
  if (!view) return view;
  ZANDREL_ASSIGN((*view)["occurrences"], collection_history(db, universe_uuid));
  return view;
}

// Either table counts. A container proved absent only by a later collection, which wrote history
// but no tombstone, still answers true.
Result<bool> collected_absent(const db::Connection& db, const std::string& universe_uuid,
                              const std::string& container_id) {
  return db::query_exists(
      db,
      "SELECT EXISTS(SELECT 1 FROM migration_universe_tombstones WHERE universe_uuid=?1 AND container_id=?2 "
      "AND container_absent_at_collection=1) OR EXISTS(SELECT 1 FROM migration_collection_history WHERE "
      "universe_uuid=?1 AND container_id=?2 AND container_absent_at_collection=1)",
      universe_uuid, container_id);
}

// The proof is serialised once, so both rows store identical text.
Result<bool> record_collection(const db::Connection& db, const CollectionRecord& r) {
  const std::string proof = dump_compact(r.proof);
  const std::int64_t absent = r.container_absent ? 1 : 0;
  // The conflict clause makes a replay by the same collecting operation a no-op, while a different
  // operation adds a new entry.
  ZANDREL_ASSIGN(
      auto history,
      db::Statement::prepare(
          db,
          "INSERT INTO migration_collection_history(universe_uuid,class,class_number,container_id,"
          "container_absent_at_collection,checkpoint_operation_id,collected_by_operation,collected_at,proof) "
          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9) ON CONFLICT(universe_uuid,collected_by_operation) DO NOTHING"));
  ZANDREL_TRY(history
                  .bind_all(r.universe_uuid, r.class_name, r.class_number, r.container_id, absent,
                            r.checkpoint_operation_id, r.collected_by_operation, r.collected_at, proof)
                  .run());
  // VALUES is positional and follows the tombstone table's column order. OR IGNORE keeps the
  // universe's first tombstone.
  ZANDREL_ASSIGN(auto stone,
                 db::Statement::prepare(
                     db, "INSERT OR IGNORE INTO migration_universe_tombstones VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)"));
  ZANDREL_TRY(stone
                  .bind_all(r.universe_uuid, r.class_name, r.class_number, r.container_id, absent,
                            r.checkpoint_operation_id, r.collected_by_operation, r.collected_at, proof)
                  .run());
  // sqlite3_changes counts only the most recent statement, the tombstone insert, so history added
  // by a new operation such as gc-2 still returns false.
  return sqlite3_changes(db.raw()) > 0;
}

}  // namespace zandrel::store
