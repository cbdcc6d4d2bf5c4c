/*
 * Reads one operation's attempt history: the earliest start among its attempts with a smaller row
 * ID.
 */
#include "lifecycle/attempts.h"

namespace zandrel::lifecycle {

Result<std::optional<std::int64_t>> earlier_attempt(const db::Connection& db, const std::string& operation_id,
                                                    std::int64_t attempt_id) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(
                                db, "SELECT MIN(started_at) FROM operation_attempts WHERE operation_id=?1 AND id<?2"));
  stmt.bind_all(operation_id, attempt_id);
  ZANDREL_ASSIGN(bool row, stmt.step());
  // The MIN aggregate gives NULL when there is no earlier attempt, which becomes nullopt.
  if (!row) return std::optional<std::int64_t>();
  return stmt.optional_integer(0);
}

}  // namespace zandrel::lifecycle
