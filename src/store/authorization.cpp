/*
 * Reads and writes rows of migration_authorizations. kAuthorizationColumns and authorization_row
 * share one column order, so the full-row readers authorization_by and authorizations_view decode
 * Authorization records the same way. view renders a record without the handoff text, exposing
 * only its digest. insert_authorization creates a row in the 'issued' state,
 * complete_authorization writes the final state and outcome, and recorded_outcome reads that
 * outcome back.
 */
#include "store/authorization.h"

namespace zandrel::store {
namespace {

// Names must stay in the order of the indices in authorization_row. The outcome column is not
// listed here, so only recorded_outcome reads it.
constexpr const char* kAuthorizationColumns =
    "authorization_id,operation_id,universe_uuid,checkpoint_operation_id,destination_host_uuid,handoff,"
    "handoff_sha256,state,created_at,updated_at,outcome_sha256,completed_by_operation";

// An empty optional becomes JSON null rather than an empty string.
json text_or_null(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// Columns 0–9 are required, and columns 10 and 11 may be NULL.
Result<Authorization> authorization_row(const db::Statement& row) {
  Authorization a;
  ZANDREL_ASSIGN(a.authorization_id, row.text(0));
  ZANDREL_ASSIGN(a.operation_id, row.text(1));
  ZANDREL_ASSIGN(a.universe_uuid, row.text(2));
  ZANDREL_ASSIGN(a.checkpoint_operation_id, row.text(3));
  ZANDREL_ASSIGN(a.destination_host_uuid, row.text(4));
  ZANDREL_ASSIGN(a.handoff, row.text(5));
  ZANDREL_ASSIGN(a.handoff_sha256, row.text(6));
  ZANDREL_ASSIGN(a.state, row.text(7));
  ZANDREL_ASSIGN(a.created_at, row.integer(8));
  ZANDREL_ASSIGN(a.updated_at, row.integer(9));
  ZANDREL_ASSIGN(a.outcome_sha256, row.optional_text(10));
  ZANDREL_ASSIGN(a.completed_by_operation, row.optional_text(11));
  return a;
}

}  // namespace

// The handoff text itself is left out; only handoff_sha256 appears.
json Authorization::view() const {
  return json{{"authorization_id", authorization_id},
              {"operation_id", operation_id},
              {"universe_uuid", universe_uuid},
              {"checkpoint_operation_id", checkpoint_operation_id},
              {"destination_host_uuid", destination_host_uuid},
              {"handoff_sha256", handoff_sha256},
              {"state", state},
              {"created_at", created_at},
              {"updated_at", updated_at},
              {"outcome_sha256", text_or_null(outcome_sha256)},
              {"completed_by_operation", text_or_null(completed_by_operation)}};
}

Result<std::optional<Authorization>> authorization_by(const db::Connection& db, AuthorizationKey key,
                                                      const std::string& value) {
  // Any key other than operation_id selects by authorization_id. The column name comes only from
  // these two literals, while the value is bound as a parameter.
  const char* column = key == AuthorizationKey::operation_id ? "operation_id" : "authorization_id";
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, std::string("SELECT ") + kAuthorizationColumns +
                                                           " FROM migration_authorizations WHERE " + column + "=?1"));
  stmt.bind(1, value);
  return db::optional_row<Authorization>(stmt, authorization_row);
}

Result<json> authorizations_view(const db::Connection& db, const std::string& universe_uuid) {
  // authorization_id breaks ties between equal created_at values, so the order is stable.
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, std::string("SELECT ") + kAuthorizationColumns +
                                                           " FROM migration_authorizations WHERE universe_uuid=?1 "
                                                           "ORDER BY created_at, authorization_id"));
  stmt.bind(1, universe_uuid);
  ZANDREL_ASSIGN(std::vector<Authorization> authorizations, db::all_rows<Authorization>(stmt, authorization_row));
  json views = json::array();
  for (const Authorization& a : authorizations) views.push_back(a.view());
  return views;
}

Result<json> issued_for_reservation(const db::Connection& db, const std::string& universe_uuid,
                                    const std::string& checkpoint_operation_id) {
  // Only three columns are read. Rows sharing a created_at have no tie-breaker.
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db,
                                                   "SELECT authorization_id,state,destination_host_uuid FROM "
                                                   "migration_authorizations\n"
                                                   "         WHERE universe_uuid=?1 AND checkpoint_operation_id=?2 "
                                                   "ORDER BY created_at"));
  stmt.bind_all(universe_uuid, checkpoint_operation_id);
  json summaries = json::array();
  for (;;) {
    ZANDREL_ASSIGN(bool row, stmt.step());
    if (!row) break;
    json summary = json::object();
    // The macro assigns straight into the new member of the JSON object.
    ZANDREL_ASSIGN(summary["authorization_id"], stmt.text(0));
    ZANDREL_ASSIGN(summary["state"], stmt.text(1));
    ZANDREL_ASSIGN(summary["destination_host_uuid"], stmt.text(2));
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

Status insert_authorization(const db::Connection& db, const Authorization& a) {
  // Thirteen positional values fill the table's columns in order: state is fixed to 'issued', ?8
  // supplies created_at for two slots, and the last three are left NULL until completion.
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db,
                                                   "INSERT INTO migration_authorizations "
                                                   "VALUES(?1,?2,?3,?4,?5,?6,?7,'issued',?8,?8,NULL,NULL,NULL)"));
  return stmt
      .bind_all(a.authorization_id, a.operation_id, a.universe_uuid, a.checkpoint_operation_id, a.destination_host_uuid,
                a.handoff, a.handoff_sha256, a.created_at)
      .run();
}

Status complete_authorization(const db::Connection& db, const std::string& authorization_id, const Completion& c) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db,
                                                   "UPDATE migration_authorizations SET state=?2, updated_at=?3, "
                                                   "outcome=?4, outcome_sha256=?5, completed_by_operation=?6 "
                                                   "WHERE authorization_id=?1"));
  // Parameter order: ?1 selects the row and ?2–?6 are the new state, time, outcome, outcome digest
  // and completing operation.
  return stmt.bind_all(authorization_id, c.state, c.at, c.outcome, c.outcome_sha256, c.operation_id).run();
}

Result<std::optional<std::string>> recorded_outcome(const db::Connection& db, const std::string& authorization_id) {
  ZANDREL_ASSIGN(auto stmt,
                 db::Statement::prepare(db, "SELECT outcome FROM migration_authorizations WHERE authorization_id=?1"));
  stmt.bind(1, authorization_id);
  ZANDREL_ASSIGN(bool row, stmt.step());
  // A missing authorization and a NULL outcome both come back as an empty optional.
  if (!row) return std::optional<std::string>();
  return stmt.optional_text(0);
}

}  // namespace zandrel::store
