/*
 * Runs a garbage_collect_plan or garbage_collect_apply request through the journal. The request is
 * parsed and its identity compared with any operations row already recorded under its
 * operation_id: a terminal earlier run is replayed, and any other case opens a new
 * operation_attempts row. The plan or apply then runs inside guarded, so a thrown exception
 * becomes an ordinary error. A failure marks both the operation and the attempt failed with one
 * failure record; a success builds the run record, stores it in garbage_collection_runs, and
 * closes the operation and the attempt with the status derived from the result.
 */
#include "ops/collector/execute.h"

#include "common/clock.h"
#include "journal/journal.h"
#include "journal/records.h"
#include "journal/request_fields.h"
#include "journal/request_identity.h"
#include "ops/collector/apply.h"
#include "ops/collector/plan.h"
#include "ops/collector/request.h"
#include "ops/collector/versions.h"

#include <exception>

namespace zandrel::collector {
namespace {

constexpr const char* kAuthority =
    "A plan is read-only and authorizes nothing. An apply is a separate operation that names the plan it applies, the "
    "candidates it may act on and its own bounds; it repeats every proof immediately before each effect and verifies "
    "the result from outside. There is no timer: nothing here ever runs on its own.";
constexpr const char* kScope =
    "docs/GARBAGE-COLLECTION.md classes 1 and 2 (terminal reservations, with tombstones) and class 3 by delegation to "
    "migration_restore_abort; no artifact collection, no retention interval, no timer";

// These are the statuses completed_status can produce. An earlier run left pending or failed is
// not terminal, so the same request runs again as a new attempt instead of being replayed.
bool terminal(const std::string& status) {
  return status == "verified" || status == "partially_applied" || status == "completed_with_unverified_effects";
}

// Prepares sql, binds every argument and runs it; a prepare error is returned before anything is
// bound or run.
Status run_statement(const db::Connection& db, const char* sql, const auto&... args) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, sql));
  return stmt.bind_all(args...).run();
}

// A plan is always verified. For an apply, verified false outranks a partial completion: a result
// with verified false and completion "partial" is recorded as completed_with_unverified_effects. A
// result with neither member, or with verified true and no partial completion, is verified.
std::string completed_status(bool is_plan, const json& result) {
  if (is_plan) return "verified";
  if (member_or_null(result, "verified") == false) return "completed_with_unverified_effects";
  if (member_or_null(result, "completion") == "partial") return "partially_applied";
  return "verified";
}

// is_plan decides which of scope (plan) or targets (apply) parse fills; the other keeps its
// default.
struct Parsed {
  bool is_plan = true;
  std::string operation_id, authorization_ref;
  Limits limits;
  std::optional<std::vector<std::string>> scope;
  std::vector<Target> targets;
};

// Limits are parsed first because both the scope and the targets are checked against them.
Result<Parsed> parse(const json& request) {
  Parsed p;
  const std::string operation = text_member(request, "operation");
  if (operation != "garbage_collect_plan" && operation != "garbage_collect_apply")
    return error("Unsupported collection operation");
  p.is_plan = operation == "garbage_collect_plan";
  ZANDREL_ASSIGN(p.operation_id, journal::text(request, "operation_id"));
  ZANDREL_TRY(journal::token(p.operation_id));
  ZANDREL_ASSIGN(p.authorization_ref, journal::text(request, "authorization_ref"));
  ZANDREL_ASSIGN(p.limits, parse_limits(request));
  if (p.is_plan) {
    ZANDREL_ASSIGN(p.scope, parse_scope(request, p.limits));
  } else {
    ZANDREL_ASSIGN(p.targets, parse_targets(request, p.limits));
  }
  return p;
}

// An exception that still escapes (a library's) becomes this run's error,
// so the attempt is closed like any other failure.
template <class F>
Result<json> guarded(F&& run) {
  try {
    return run();
  } catch (const std::exception& ex) {
    return error(std::string("Internal error: ") + ex.what());
  } catch (...) {
    return error("Internal error: unknown exception");
  }
}

}  // namespace

// The identity is computed and compared before any row is written, so an operation_id reused for a
// different request is refused with nothing changed.
Result<json> execute(const journal::Context& ctx, const json& request, const RestoreAbort& restore_abort) {
  ZANDREL_ASSIGN(Parsed p, parse(request));
  ZANDREL_ASSIGN(std::string identity, journal::request_identity(request));
  ZANDREL_ASSIGN(auto earlier, journal::recorded(ctx.db, p.operation_id));
  // An earlier pending or failed row keeps its operations row and only gains another attempt.
  if (earlier) {
    if (earlier->request_text != identity) return error("Operation ID already belongs to a different request");
    if (terminal(earlier->status)) return replay(ctx, p.operation_id, earlier->result_text);
  } else {
    ZANDREL_TRY(run_statement(ctx.db, "INSERT INTO operations VALUES(?1,?2,'pending',NULL)", p.operation_id, identity));
  }
  ZANDREL_TRY(run_statement(ctx.db, "INSERT INTO operation_attempts(operation_id,started_at) VALUES(?1,?2)",
                            p.operation_id, now()));
  // The rowid is read right after the attempt insert, before anything else writes on this
  // connection, so the final updates close this attempt and not another.
  const auto attempt = static_cast<std::int64_t>(sqlite3_last_insert_rowid(ctx.db.raw()));

  const std::uint64_t started_at = now();
  Result<json> outcome = guarded([&]() -> Result<json> {
    if (p.is_plan) return plan(ctx, p.limits.max_candidates, p.scope);
    return apply(ctx, restore_abort, p.operation_id, p.authorization_ref, p.limits, request, p.targets);
  });
  const std::uint64_t finished_at = now();

  // The same compact failure record goes into operations.result and the attempt's detail, and the
  // error is returned unchanged to the caller.
  if (!outcome) {
    const std::string record = dump_compact_lossy(journal::failure_record(outcome.error()));
    ZANDREL_TRY(
        run_statement(ctx.db, "UPDATE operations SET status='failed', result=?2 WHERE id=?1", p.operation_id, record));
    ZANDREL_TRY(run_statement(ctx.db,
                              "UPDATE operation_attempts SET finished_at=?2, outcome='failed', detail=?3 WHERE id=?1",
                              attempt, finished_at, record));
    return outcome;
  }
  const std::string status = completed_status(p.is_plan, *outcome);
  json record{{"status", status},
              {"operation", p.is_plan ? "garbage_collect_plan" : "garbage_collect_apply"},
              {"mode", p.is_plan ? "plan" : "apply"},
              {"collection_operation_id", p.operation_id},
              {"requester", {{"authorization_ref", p.authorization_ref}}},
              {"collector_version", kCollectorVersion},
              {"build_version", kBuildVersion},
              {"policy_version", kPolicyVersion},
              {"started_at", started_at},
              {"finished_at", finished_at},
              {"authority", kAuthority},
              {"scope", kScope}};
  // Keys from the plan or apply result overwrite any fixed field of the same name in the record.
  for (auto& [key, value] : outcome->items()) record[key] = value;
  // The stored run text is produced by the same function that yields a request's identity.
  ZANDREL_ASSIGN(std::string text, journal::request_identity(record));
  // INSERT OR REPLACE lets a re-run under the same operation_id, after a run row was written but
  // the operation never became terminal, replace that row instead of failing on it.
  ZANDREL_TRY(run_statement(ctx.db, "INSERT OR REPLACE INTO garbage_collection_runs VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                            p.operation_id, p.is_plan ? "plan" : "apply", p.authorization_ref, kCollectorVersion,
                            kPolicyVersion, started_at, finished_at, text));
  ZANDREL_TRY(
      run_statement(ctx.db, "UPDATE operations SET status=?2, result=?3 WHERE id=?1", p.operation_id, status, text));
  ZANDREL_TRY(run_statement(ctx.db, "UPDATE operation_attempts SET finished_at=?2, outcome=?3 WHERE id=?1", attempt,
                            finished_at, status));
  return record;
}

}  // namespace zandrel::collector
