/*
 * Decides container ownership from the restore-claims table and the operations journal.
 * restored_here takes the first claim row that SQL joins to a verified operation, then confirms
 * that its parsed request and result name the migration_restore operation, this universe and this
 * container. verified_owner accepts any restored claim for the container in any universe;
 * otherwise it scans verified journal rows whose result text contains the id and accepts a create
 * or clone whose result names exactly that container.
 */
#include "restore/ownership.h"

#include "common/json.h"
#include "migration/schema.h"

#include <optional>

namespace zandrel::restore {
namespace {

// A journal row's request and result; a NULL result reads as null.
struct JournalRow {
  json request;
  json result;
};

// Column 0 must be text and column 1 may be NULL. Invalid JSON in either column fails the whole
// call.
Result<JournalRow> journal_row(const db::Statement& row) {
  ZANDREL_ASSIGN(std::string request_text, row.text(0));
  ZANDREL_ASSIGN(std::optional<std::string> result_text, row.optional_text(1));
  JournalRow parsed;
  ZANDREL_ASSIGN(parsed.request, parse_json(request_text));
  if (result_text) {
    ZANDREL_ASSIGN(parsed.result, parse_json(*result_text));
  }
  return parsed;
}

// False when string_member finds no value or the value differs.
bool string_is(const json& object, const char* key, const std::string& expected) {
  auto value = string_member(object, key);
  return value && *value == expected;
}

}  // namespace

Result<bool> restored_here(const db::Connection& db, const std::string& universe_uuid,
                           const std::string& container_id) {
  ZANDREL_TRY(migration::ensure_schema(db));
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(
                                db, "SELECT o.request, o.result FROM migration_restore_claims k JOIN operations o ON "
                                    "o.id = k.operation_id WHERE k.universe_uuid=?1 AND k.container_id=?2 AND "
                                    "k.state='restored' AND o.status='verified'"));
  stmt.bind_all(universe_uuid, container_id);
  ZANDREL_ASSIGN(bool row, stmt.step());
  // Only the first matching row is examined. If its JSON does not agree, the answer is false
  // without trying further rows.
  if (!row) return false;
  ZANDREL_ASSIGN(JournalRow first, journal_row(stmt));
  // The SQL filter and the journal's JSON must agree on operation type, universe and container
  // before ownership is affirmed.
  return string_is(first.request, "operation", "migration_restore") &&
         string_is(first.request, "universe_uuid", universe_uuid) &&
         string_is(first.result, "container_id", container_id);
}

Result<bool> verified_owner(const db::Connection& db, const std::string& container_id) {
  ZANDREL_ASSIGN(auto claimed, db::Statement::prepare(
                                   db, "SELECT EXISTS(SELECT 1 FROM migration_restore_claims WHERE container_id=?1 AND "
                                       "state='restored')"));
  claimed.bind(1, container_id);
  ZANDREL_ASSIGN(bool row, claimed.step());
  // The no-row branch is treated as "not claimed" and falls through to the journal scan.
  if (row) {
    ZANDREL_ASSIGN(std::int64_t exists, claimed.integer(0));
    if (exists != 0) return true;
  }
  // LIKE only narrows the rows; the exact comparison below decides.
  ZANDREL_ASSIGN(auto journal,
                 db::Statement::prepare(db, "SELECT request,result FROM operations WHERE status='verified' AND result "
                                            "LIKE ?1"));
  // For example, id "abc" also pulls in a result mentioning "xabcx", which the exact container_id
  // comparison then rejects.
  journal.bind(1, "%" + container_id + "%");
  for (;;) {
    ZANDREL_ASSIGN(bool more, journal.step());
    if (!more) return false;
    ZANDREL_ASSIGN(JournalRow entry, journal_row(journal));
    const bool creating = string_is(entry.request, "operation", "create") ||
                          string_is(entry.request, "operation", "clone");
    // Verified rows of other operation types are skipped. Running out of rows returns false.
    if (creating && string_is(entry.result, "container_id", container_id)) return true;
  }
}

}  // namespace zandrel::restore
