/*
 * Answers two reports from the state database with read-only queries. identity reads the single
 * host_uuid value from metadata, and observations collects up to 20 log rows, highest id first, as
 * JSON objects.
 */
#include "reports/identity.h"

namespace zandrel::reports {

Result<json> identity(const db::Connection& db) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::kept(db, "SELECT value FROM metadata WHERE key='host_uuid'"));
  ZANDREL_ASSIGN(bool row, stmt.step());
  // A missing host_uuid row is an error, not an empty or null identity.
  if (!row) return error("Query returned no rows");
  ZANDREL_ASSIGN(std::string uuid, stmt.text(0));
  return json{{"host_uuid", uuid}};
}

Result<json> observations(const db::Connection& db) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(
                                db, "SELECT id,observed_at,operation FROM observations ORDER BY id DESC LIMIT 20"));
  json rows = json::array();
  for (;;) {
    // Any step or column error aborts the report, and the rows already collected are discarded.
    ZANDREL_ASSIGN(bool row, stmt.step());
    if (!row) break;
    ZANDREL_ASSIGN(std::int64_t id, stmt.integer(0));
    ZANDREL_ASSIGN(std::int64_t observed_at, stmt.integer(1));
    ZANDREL_ASSIGN(std::string operation, stmt.text(2));
    rows.push_back({{"id", id}, {"observed_at", observed_at}, {"operation", operation}});
  }
  return json{{"observations", std::move(rows)}};
}

}  // namespace zandrel::reports
