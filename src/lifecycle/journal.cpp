/*
 * Journals each lifecycle request in SQLite. execute_with validates the envelope and the
 * operation's fields, ensures the schema, then looks up the operation ID. A new ID gets a pending
 * operations row, while a known ID must carry the identical request identity, and a verified one
 * is replayed instead of run. Each run opens an operation_attempts row before calling the
 * performer, and close_attempt writes the outcome to both tables afterwards. An interruption
 * between the two leaves a pending row and an attempt with no finish time.
 */
#include "lifecycle/journal.h"

#include "common/clock.h"
#include "lifecycle/journal_schema.h"
#include "lifecycle/perform.h"
#include "lifecycle/replay.h"
#include "lifecycle/request.h"
#include "lifecycle/request_fields.h"
#include "lifecycle/request_identity.h"

#include <optional>

namespace zandrel::lifecycle {
namespace {

struct Envelope {
  std::string operation;
  std::string operation_id;
  std::string universe_uuid;
};

Result<Envelope> read_envelope(const json& request) {
  Envelope e;
  // operation, operation_id and universe_uuid must each be present as text; authorization_ref is
  // required but its value is not used here.
  ZANDREL_ASSIGN(e.operation, text(request, "operation"));
  ZANDREL_ASSIGN(e.operation_id, text(request, "operation_id"));
  ZANDREL_TRY(token(e.operation_id));
  ZANDREL_ASSIGN(e.universe_uuid, text(request, "universe_uuid"));
  if (!is_uuid(e.universe_uuid)) return error("Invalid universe UUID");
  ZANDREL_TRY(text(request, "authorization_ref"));
  return e;
}

struct Recorded {
  std::string request;
  std::string status;
  std::optional<std::string> result;
};

Result<std::optional<Recorded>> recorded(const db::Connection& db, const std::string& operation_id) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, "SELECT request,status,result FROM operations WHERE id=?1"));
  stmt.bind(1, operation_id);
  ZANDREL_ASSIGN(bool row, stmt.step());
  // An empty optional means the ID has never been journaled.
  if (!row) return std::optional<Recorded>();
  Recorded r;
  ZANDREL_ASSIGN(r.request, stmt.text(0));
  ZANDREL_ASSIGN(r.status, stmt.text(1));
  ZANDREL_ASSIGN(r.result, stmt.optional_text(2));
  return std::optional<Recorded>(std::move(r));
}

Status exec_statement(const db::Connection& db, const char* sql, const auto&... args) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, sql));
  return stmt.bind_all(args...).run();
}

Result<std::int64_t> open_attempt(const db::Connection& db, const std::string& operation_id) {
  ZANDREL_TRY(exec_statement(db, "INSERT INTO operation_attempts(operation_id,started_at) VALUES(?1,?2)", operation_id, now()));
  // The new attempt's rowid on this connection, handed to the performer as attempt_id.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db.raw()));
}

// Stores the outcome of one attempt. Each statement commits on its own; a
// database error ends the journaling there and is returned instead of the
// outcome, and the next identical request re-evaluates what the operation did.
Result<json> close_attempt(const db::Connection& db, const std::string& operation_id, std::int64_t attempt,
                           Result<json> outcome) {
  const std::uint64_t finished = now();
  std::optional<std::string> result_text;
  if (outcome) {
    // A result that cannot be put in compact form turns the success into that error, which is then
    // journaled as a failure.
    auto stored = request_identity(*outcome);  // the same frozen compact form
    if (stored)
      result_text = std::move(stored).value();
    else
      outcome = std::move(stored).error();
  }
  if (result_text) {
    // Both rows are updated only for a storable result.
    ZANDREL_TRY(exec_statement(db, "UPDATE operations SET status='verified', result=?2 WHERE id=?1", operation_id, *result_text));
    ZANDREL_TRY(exec_statement(db, "UPDATE operation_attempts SET finished_at=?2, outcome='verified' WHERE id=?1", attempt,
                    finished));
    return outcome;
  }
  // The lossy form lets any failure be stored, whatever its details hold.
  const std::string record = dump_compact_lossy(failure_record(outcome.error()));
  ZANDREL_TRY(exec_statement(db, "UPDATE operations SET status='failed', result=?2 WHERE id=?1", operation_id, record));
  ZANDREL_TRY(exec_statement(db, "UPDATE operation_attempts SET finished_at=?2, outcome='failed', detail=?3 WHERE id=?1", attempt,
                  finished, record));
  return outcome;
}

}  // namespace

json failure_record(const Error& failed) {
  // details becomes null when the error carries none.
  return json{{"error", failed.message}, {"details", failed.details ? *failed.details : json(nullptr)}};
}

Result<json> execute(const db::Connection& db, const json& request) { return execute_with(db, request, perform); }

Result<json> execute_with(const db::Connection& db, const json& request, const Performer& performer) {
  ZANDREL_ASSIGN(Envelope e, read_envelope(request));
  if (!journaled_operation(e.operation)) return error("Unsupported lifecycle operation");
  ZANDREL_ASSIGN(Request validated, parse(e.operation, e.universe_uuid, request));
  ZANDREL_TRY(ensure_schema(db));
  ZANDREL_ASSIGN(std::string identity, request_identity(request));

  ZANDREL_ASSIGN(auto earlier, recorded(db, e.operation_id));
  if (earlier) {
    // Reusing an ID for a different request is refused before anything is written.
    if (earlier->request != identity) return error("Operation ID already belongs to a different request");
    if (earlier->status == "verified")
      return replay(db, e.operation_id, e.universe_uuid, e.operation, earlier->result);
    // pending or failed: a new attempt; the row keeps its status until it ends
  } else {
    // The row is written before performing, so a later identical request finds it even if this run
    // never closes.
    ZANDREL_TRY(exec_statement(db, "INSERT INTO operations VALUES(?1,?2,'pending',NULL)", e.operation_id, identity));
  }
  ZANDREL_ASSIGN(std::int64_t attempt, open_attempt(db, e.operation_id));
  // The performer's outcome, success or failure, goes straight to close_attempt for storage.
  return close_attempt(db, e.operation_id, attempt, performer(db, attempt, e.operation_id, e.universe_uuid, validated));
}

}  // namespace zandrel::lifecycle
