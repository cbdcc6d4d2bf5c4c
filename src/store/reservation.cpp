/*
 * Reads and writes live reservations in migration_reservations and archived ones in
 * migration_reservation_history. Each read of live rows selects kColumns in one fixed order and
 * decodes it through reservation_row, so the list and the decoder must change together. set_state
 * replaces the stored detail whole. merge_state reads the reservation, extends its detail and
 * hands the result to set_state. archive_reservation copies a row into the history and then
 * deletes it, and both statements require the expected state. transferred_away and history_view
 * read across both tables.
 */
#include "store/reservation.h"

#include "common/clock.h"
#include "store/stored_json.h"

namespace zandrel::store {
namespace {

// reservation_row reads these by offset, from operation_id at first+0 to detail at first+9.
// reservations puts universe_uuid in front, which shifts every offset by one.
constexpr const char* kColumns =
    "operation_id,container_id,image_id,source_host_uuid,destination_host_uuid,container_started_at,state,"
    "created_at,updated_at,detail";

// Reads the ten columns of kColumns starting at `first`.
Result<Reservation> reservation_row(const db::Statement& row, int first) {
  Reservation r;
  ZANDREL_ASSIGN(r.operation_id, row.text(first + 0));
  ZANDREL_ASSIGN(r.container_id, row.text(first + 1));
  ZANDREL_ASSIGN(r.image_id, row.text(first + 2));
  ZANDREL_ASSIGN(r.source_host_uuid, row.text(first + 3));
  ZANDREL_ASSIGN(r.destination_host_uuid, row.text(first + 4));
  ZANDREL_ASSIGN(r.container_started_at, row.text(first + 5));
  ZANDREL_ASSIGN(r.state, row.text(first + 6));
  ZANDREL_ASSIGN(r.created_at, row.integer(first + 7));
  ZANDREL_ASSIGN(r.updated_at, row.integer(first + 8));
  // detail is the only nullable column of the ten, so it is read as optional text.
  ZANDREL_ASSIGN(r.detail, row.optional_text(first + 9));
  return r;
}

}  // namespace

json Reservation::view() const {
  // The detail goes through stored_json, so a stored array or number appears as itself. A NULL or
  // unparseable detail appears as null (see the view test cases).
  return json{{"operation_id", operation_id},
              {"container_id", container_id},
              {"image_id", image_id},
              {"source_host_uuid", source_host_uuid},
              {"destination_host_uuid", destination_host_uuid},
              {"container_started_at", container_started_at},
              {"state", state},
              {"created_at", created_at},
              {"updated_at", updated_at},
              {"detail", stored_json(detail)}};
}

json Reservation::detail_value() const {
  json value = stored_json(detail);
  // A stored "[1,2]", "7", NULL or unparseable text all give {}, so callers can always add keys to
  // the result.
  return value.is_object() ? value : json::object();
}

Result<std::optional<Reservation>> reservation(const db::Connection& db, const std::string& universe_uuid) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, std::string("SELECT ") + kColumns +
                                                           " FROM migration_reservations WHERE universe_uuid=?1"));
  stmt.bind(1, universe_uuid);
  // universe_uuid is the table's primary key, so at most one row can match.
  return db::optional_row<Reservation>(stmt, [](const db::Statement& row) { return reservation_row(row, 0); });
}

Result<std::vector<std::pair<std::string, Reservation>>> reservations(const db::Connection& db) {
  // Ties on created_at are broken by universe. For example, u-c at 300, u-b at 100 and u-a at 300
  // list as u-b, u-a, u-c.
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, std::string("SELECT universe_uuid,") + kColumns +
                                                           " FROM migration_reservations ORDER BY created_at, "
                                                           "universe_uuid"));
  using Entry = std::pair<std::string, Reservation>;
  return db::all_rows<Entry>(stmt, [](const db::Statement& row) -> Result<Entry> {
    ZANDREL_ASSIGN(std::string universe, row.text(0));
    ZANDREL_ASSIGN(Reservation r, reservation_row(row, 1));
    return Entry(std::move(universe), std::move(r));
  });
}

Status set_state(const db::Connection& db, const std::string& universe_uuid, const std::string& state,
                 const json& detail) {
  ZANDREL_ASSIGN(auto stmt,
                 db::Statement::prepare(db,
                                        "UPDATE migration_reservations SET state=?2, updated_at=?3, detail=?4 "
                                        "WHERE universe_uuid=?1"));
  // updated_at becomes now() while created_at is left alone. An UPDATE that matches no row still
  // succeeds, so a missing universe is not reported here.
  return stmt.bind_all(universe_uuid, state, now(), dump_compact(detail)).run();
}

Status merge_state(const db::Connection& db, const std::string& universe_uuid, const std::string& state,
                   const json& patch) {
  // Reading the reservation first is what turns a missing row into "Reservation not found".
  // set_state alone would quietly succeed.
  ZANDREL_ASSIGN(auto current, reservation(db, universe_uuid));
  if (!current) return error("Reservation not found");
  json detail = current->detail_value();
  if (patch.is_object())
    for (auto it = patch.begin(); it != patch.end(); ++it) detail[it.key()] = it.value();
  return set_state(db, universe_uuid, state, detail);
}

Result<bool> archive_reservation(const db::Connection& db, const std::string& universe_uuid, const std::string& state,
                                 const std::string& by_operation) {
  ZANDREL_ASSIGN(auto copy,
                 db::Statement::prepare(
                     db,
                     "INSERT INTO migration_reservation_history(universe_uuid,operation_id,container_id,image_id,"
                     "source_host_uuid,destination_host_uuid,container_started_at,state,created_at,updated_at,detail,"
                     "archived_at,archived_by_operation) SELECT universe_uuid,operation_id,container_id,image_id,"
                     "source_host_uuid,destination_host_uuid,container_started_at,state,created_at,updated_at,detail,"
                     "?3,?4 FROM migration_reservations WHERE universe_uuid=?1 AND state=?2"));
  ZANDREL_TRY(copy.bind_all(universe_uuid, state, now(), by_operation).run());
  // sqlite3_changes reports the connection's most recent statement, so it must be read here,
  // before the DELETE runs and replaces the count.
  const bool archived = sqlite3_changes(db.raw()) > 0;
  ZANDREL_ASSIGN(auto remove,
                 db::Statement::prepare(db, "DELETE FROM migration_reservations WHERE universe_uuid=?1 AND state=?2"));
  // The same state condition as the copy, so a reservation that moved to another state is neither
  // copied nor removed.
  ZANDREL_TRY(remove.bind_all(universe_uuid, state).run());
  return archived;
}

Result<bool> transferred_away(const db::Connection& db, const std::string& universe_uuid,
                              const std::string& container_id) {
  // True if the live row or any archived row for this container reached "transferred". A container
  // that was archived after transferring still counts.
  return db::query_exists(
      db,
      "SELECT EXISTS(SELECT 1 FROM migration_reservations WHERE universe_uuid=?1 AND container_id=?2 AND "
      "state='transferred') OR EXISTS(SELECT 1 FROM migration_reservation_history WHERE universe_uuid=?1 AND "
      "container_id=?2 AND state='transferred')",
      universe_uuid, container_id);
}

Result<json> history_view(const db::Connection& db, const std::string& universe_uuid) {
  // id is an INTEGER PRIMARY KEY assigned as rows are archived, so ordering by it lists entries in
  // archive order.
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(
                                db,
                                "SELECT operation_id,container_id,state,created_at,updated_at,detail,archived_at,"
                                "archived_by_operation FROM migration_reservation_history WHERE universe_uuid=?1 "
                                "ORDER BY id"));
  stmt.bind(1, universe_uuid);
  json entries = json::array();
  // Steps until no row is left. A universe with no history gives an empty array.
  for (;;) {
    ZANDREL_ASSIGN(bool row, stmt.step());
    if (!row) return entries;
    ZANDREL_ASSIGN(std::string operation_id, stmt.text(0));
    ZANDREL_ASSIGN(std::string container_id, stmt.text(1));
    ZANDREL_ASSIGN(std::string state, stmt.text(2));
    ZANDREL_ASSIGN(std::int64_t created_at, stmt.integer(3));
    ZANDREL_ASSIGN(std::int64_t updated_at, stmt.integer(4));
    ZANDREL_ASSIGN(auto detail, stmt.optional_text(5));
    ZANDREL_ASSIGN(std::int64_t archived_at, stmt.integer(6));
    ZANDREL_ASSIGN(std::string archived_by, stmt.text(7));
    // Each entry has eight keys. The image, the host columns and container_started_at are kept in
    // the table but left out of this view.
    entries.push_back(json{{"operation_id", operation_id},
                           {"container_id", container_id},
                           {"state", state},
                           {"created_at", created_at},
                           {"updated_at", updated_at},
                           {"detail", stored_json(detail)},
                           {"archived_at", archived_at},
                           {"archived_by_operation", archived_by}});
  }
}

}  // namespace zandrel::store
