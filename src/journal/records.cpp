/*
 * Reads the journal's tables, operations and operation_attempts, through prepared statements that
 * are bound, stepped and read column by column, and turns each row into a plain answer.
 * RecordedOperation keeps the stored texts as they are and parses them only when request() or
 * result() is called. verified_producer is the one query that narrows rows with text patterns and
 * then confirms each candidate by parsing it. No function writes, so the order of calls does not
 * matter.
 */
#include "journal/records.h"

#include "store/schema.h"

namespace zandrel::journal {
namespace {

// True only when the member is a string equal to `expected`; a missing member gives false.
bool string_is(const json& object, const char* key, std::string_view expected) {
  auto value = string_member(object, key);
  return value && *value == expected;
}

}  // namespace

Result<json> RecordedOperation::request() const { return parse_json(request_text); }

Result<json> RecordedOperation::result() const {
  // A missing result is not a parse error, so a pending operation can still be read without
  // failing.
  if (!result_text) return json(nullptr);
  return parse_json(*result_text);
}

// An unknown operation ID yields an empty optional rather than an error, so callers can tell
// "never recorded" apart from a database failure.
Result<std::optional<RecordedOperation>> recorded(const db::Connection& db, const std::string& operation_id) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, "SELECT request,status,result FROM operations WHERE id=?1"));
  stmt.bind(1, operation_id);
  ZANDREL_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<RecordedOperation>();
  RecordedOperation r;
  ZANDREL_ASSIGN(r.request_text, stmt.text(0));
  ZANDREL_ASSIGN(r.status, stmt.text(1));
  ZANDREL_ASSIGN(r.result_text, stmt.optional_text(2));
  return std::optional<RecordedOperation>(std::move(r));
}

// MAX without GROUP BY returns one row even when nothing matches, with a NULL value, which becomes
// json null below; the empty-row branch only guards a step that yields nothing.
Result<json> verified_at(const db::Connection& db, const std::string& operation_id) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db,
                                                   "SELECT MAX(finished_at) FROM operation_attempts WHERE "
                                                   "operation_id=?1 AND outcome='verified'"));
  stmt.bind(1, operation_id);
  ZANDREL_ASSIGN(bool row, stmt.step());
  if (!row) return json(nullptr);
  ZANDREL_ASSIGN(auto at, stmt.optional_integer(0));
  return at ? json(*at) : json(nullptr);
}

// "Before" means a smaller attempt row ID, not an earlier time: with attempts 3, 5 and 7, asking
// for 7 gives the smallest started_at of 3 and 5, and asking for 3 gives NULL, so nullopt.
Result<std::optional<std::int64_t>> earlier_attempt(const db::Connection& db, const std::string& operation_id,
                                                    std::int64_t attempt_id) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(
                                db, "SELECT MIN(started_at) FROM operation_attempts WHERE operation_id=?1 AND id<?2"));
  stmt.bind_all(operation_id, attempt_id);
  ZANDREL_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<std::int64_t>();
  return stmt.optional_integer(0);
}

// Rows are taken in id order, which is the oldest-first order the header promises; a NULL detail
// or an unparsable one is skipped silently rather than failing the whole list.
Result<std::vector<json>> attempt_failures(const db::Connection& db, const std::string& operation_id) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db,
                                                   "SELECT detail FROM operation_attempts WHERE operation_id=?1 "
                                                   "AND outcome='failed' ORDER BY id"));
  stmt.bind(1, operation_id);
  std::vector<json> records;
  for (;;) {
    ZANDREL_ASSIGN(bool row, stmt.step());
    if (!row) return records;
    ZANDREL_ASSIGN(std::optional<std::string> detail, stmt.optional_text(0));
    if (!detail) continue;
    if (auto record = parse_json(*detail)) records.push_back(std::move(record).value());
  }
}

Result<bool> verified_producer(const db::Connection& db, std::initializer_list<std::string_view> kinds,
                               const std::optional<std::string>& universe_uuid, const std::string& container_id) {
  // LIKE only narrows the rows; the exact comparison below decides. The
  // request terms match every stored request of those kinds (stored requests
  // are compact, key-ordered texts) and let a partial index of such
  // operations serve the query instead of a walk over every operation.
  std::string terms;
  // The kinds are joined with OR, so kinds {a, b} give "term(a) OR term(b)" inside the parentheses
  // below.
  for (std::string_view kind : kinds) terms += (terms.empty() ? "" : " OR ") + store::request_kind_term(kind);
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db,
                                                   "SELECT request,result FROM operations WHERE status='verified' "
                                                   "AND (" +
                                                       terms + ") AND result LIKE ?1"));
  // Any '%' or '_' in the container ID acts as a LIKE wildcard and only widens the match; the
  // exact comparison on the parsed result still decides.
  stmt.bind(1, "%" + container_id + "%");
  for (;;) {
    ZANDREL_ASSIGN(bool row, stmt.step());
    if (!row) return false;
    RecordedOperation entry;
    ZANDREL_ASSIGN(entry.request_text, stmt.text(0));
    ZANDREL_ASSIGN(entry.result_text, stmt.optional_text(1));
    ZANDREL_ASSIGN(json request, entry.request());
    ZANDREL_ASSIGN(json result, entry.result());
    bool kind_matches = false;
    // The kind is checked again on the parsed request, because the SQL terms alone only narrow the
    // rows.
    for (std::string_view kind : kinds) kind_matches = kind_matches || string_is(request, "operation", kind);
    // With no universe given, a producer in any universe counts.
    if (kind_matches && (!universe_uuid || string_is(request, "universe_uuid", *universe_uuid)) &&
        string_is(result, "container_id", container_id))
      return true;
  }
}

}  // namespace zandrel::journal
