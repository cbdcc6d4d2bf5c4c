#include "recovery/restored_locally.h"

#include "common/json.h"

#include <optional>

namespace zandrel::recovery {

Result<bool> restored_locally(const db::Connection& db, const std::string& universe_uuid,
                              const std::string& container_id) {
  // LIKE only narrows the rows; the exact comparison below decides. The
  // request term matches every stored local-restore request (stored requests
  // are compact, key-ordered texts) and lets the partial index of verified
  // local restores serve the query instead of a walk over every operation.
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, std::string("SELECT request,result FROM operations WHERE "
                                                                   "status='verified' AND ") +
                                                           kLocalRestoreRequestTerm + " AND result LIKE ?1"));
  stmt.bind(1, "%" + container_id + "%");
  for (;;) {
    ZANDREL_ASSIGN(bool row, stmt.step());
    if (!row) return false;
    ZANDREL_ASSIGN(std::string request_text, stmt.text(0));
    ZANDREL_ASSIGN(std::optional<std::string> result_text, stmt.optional_text(1));
    ZANDREL_ASSIGN(json request, parse_json(request_text));
    json result;
    if (result_text) {
      ZANDREL_ASSIGN(result, parse_json(*result_text));
    }
    if (string_member(request, "operation") == std::optional<std::string>("migration_restore_local") &&
        string_member(request, "universe_uuid") == std::optional<std::string>(universe_uuid) &&
        string_member(result, "container_id") == std::optional<std::string>(container_id))
      return true;
  }
}

}  // namespace zandrel::recovery
