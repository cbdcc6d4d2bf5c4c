#include "journal/journal.h"

#include "common/clock.h"
#include "journal/records.h"
#include "journal/replay.h"
#include "journal/request_fields.h"
#include "journal/request_identity.h"

#include <exception>
#include <optional>

namespace zandrel::journal {
namespace {

struct Envelope {
  std::string operation;
  std::string operation_id;
  std::string universe_uuid;
};

Result<Envelope> read_envelope(const json& request) {
  Envelope e;
  ZANDREL_ASSIGN(e.operation, text(request, "operation"));
  ZANDREL_ASSIGN(e.operation_id, text(request, "operation_id"));
  ZANDREL_TRY(token(e.operation_id));
  ZANDREL_ASSIGN(e.universe_uuid, text(request, "universe_uuid"));
  if (!is_uuid(e.universe_uuid)) return error("Invalid universe UUID");
  ZANDREL_TRY(text(request, "authorization_ref"));
  return e;
}

Status exec_statement(const db::Connection& db, const char* sql, const auto&... args) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, sql));
  return stmt.bind_all(args...).run();
}

Result<std::int64_t> open_attempt(const db::Connection& db, const std::string& operation_id) {
  ZANDREL_TRY(
      exec_statement(db, "INSERT INTO operation_attempts(operation_id,started_at) VALUES(?1,?2)", operation_id, now()));
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db.raw()));
}

// Operations return errors as values; an exception that still escapes one
// (a library's, or a text that cannot be written as JSON) becomes that
// attempt's failure, so the attempt is closed and recorded like any other.
Result<json> perform_attempt(const Performer& performer, const Context& ctx, const Attempt& attempt,
                             const Fields& fields) {
  try {
    return performer(ctx, attempt, fields);
  } catch (const std::exception& ex) {
    return error(std::string("Internal error: ") + ex.what());
  } catch (...) {
    return error("Internal error: unknown exception");
  }
}

// Stores the outcome of one attempt. Each statement commits on its own; a
// database error ends the journaling there and is returned instead of the
// outcome, and the next identical request re-evaluates what the operation did.
Result<json> close_attempt(const db::Connection& db, const std::string& operation_id, std::int64_t attempt,
                           Result<json> outcome) {
  const std::uint64_t finished = now();
  std::optional<std::string> result_text;
  if (outcome) {
    auto stored = request_identity(*outcome);  // the same frozen compact form
    if (stored)
      result_text = std::move(stored).value();
    else
      outcome = error("The operation's result cannot be recorded (" + stored.error().message +
                      "); whatever it did remains, and a retry under the same operation ID re-evaluates it");
  }
  if (result_text) {
    ZANDREL_TRY(exec_statement(db, "UPDATE operations SET status='verified', result=?2 WHERE id=?1", operation_id,
                               *result_text));
    ZANDREL_TRY(exec_statement(db, "UPDATE operation_attempts SET finished_at=?2, outcome='verified' WHERE id=?1",
                               attempt, finished));
    return outcome;
  }
  const std::string record = dump_compact_lossy(failure_record(outcome.error()));
  ZANDREL_TRY(exec_statement(db, "UPDATE operations SET status='failed', result=?2 WHERE id=?1", operation_id, record));
  ZANDREL_TRY(exec_statement(db,
                             "UPDATE operation_attempts SET finished_at=?2, outcome='failed', detail=?3 WHERE id=?1",
                             attempt, finished, record));
  return outcome;
}

}  // namespace

json failure_record(const Error& failed) {
  return json{{"error", failed.message}, {"details", failed.details ? *failed.details : json(nullptr)}};
}

Result<json> execute(const Context& ctx, const json& request, const Catalog& catalog) {
  return execute_with(ctx, request, catalog, nullptr);
}

Result<json> execute_with(const Context& ctx, const json& request, const Catalog& catalog, const Performer& performer) {
  ZANDREL_ASSIGN(Envelope e, read_envelope(request));
  const Definition* op = catalog(e.operation);
  if (!op) return error("Unsupported lifecycle operation");
  ZANDREL_ASSIGN(Fields fields, op->parse(request, e.universe_uuid));
  ZANDREL_ASSIGN(std::string identity, request_identity(request));

  ZANDREL_ASSIGN(auto earlier, recorded(ctx.db, e.operation_id));
  if (earlier) {
    if (earlier->request_text != identity) return error("Operation ID already belongs to a different request");
    if (earlier->verified()) return replay(ctx, *op, Attempt{0, e.operation_id, e.universe_uuid}, earlier->result_text);
    // pending or failed: a new attempt; the row keeps its status until it ends
  } else {
    ZANDREL_TRY(
        exec_statement(ctx.db, "INSERT INTO operations VALUES(?1,?2,'pending',NULL)", e.operation_id, identity));
  }
  ZANDREL_ASSIGN(std::int64_t attempt_id, open_attempt(ctx.db, e.operation_id));
  const Attempt attempt{attempt_id, e.operation_id, e.universe_uuid};
  Result<json> outcome = perform_attempt(performer ? performer : op->perform, ctx, attempt, fields);
  return close_attempt(ctx.db, e.operation_id, attempt_id, std::move(outcome));
}

}  // namespace zandrel::journal
