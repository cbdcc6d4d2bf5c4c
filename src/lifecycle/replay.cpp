/*
 * Answers a retry of an already verified operation. The persisted result is parsed, and an
 * operation-specific check re-examines the artifacts, outbox, reservation or outcome it vouched
 * for. The latest verified finish time is read from operation_attempts, and the universe is
 * observed anew through Podman. A failure in any of these steps fails the whole replay, so a
 * report is never returned without its fresh check. The check's value is added under its key only
 * for operations that have one.
 */
#include "lifecycle/replay.h"

#include "lifecycle/podman.h"
#include "migration/artifacts.h"
#include "migration/reservation.h"
#include "migration/schema.h"
#include "restore/outcome_check.h"
#include "transfer/outbox_check.h"

namespace zandrel::lifecycle {
namespace {

// A missing object or key, or a non-string value, gives "", which the fresh check then compares
// against.
std::string nested_text(const json& result, const char* object, const char* key) {
  const json* inner = member(result, object);
  return inner ? string_member(*inner, key).value_or("") : "";
}

// key names the report member that receives value; with a null key nothing is added.
struct FreshCheck {
  const char* key = nullptr;  // none for operations without one
  json value;
};

// What a replay re-examines beyond the observation, per operation: the
// files and records the verified result vouched for. A checkpoint's
// artifacts live under its own operation ID; a digest missing from the
// stored result is expected as "" and so never matches.
Result<FreshCheck> fresh_check(const db::Connection& db, const std::string& operation_id,
                               const std::string& universe_uuid, const std::string& operation, const json& stored) {
  if (operation == "migration_checkpoint") {
    ZANDREL_ASSIGN(json artifacts,
                   migration::verify_artifacts(operation_id, nested_text(stored, "archive", "sha256"),
                                               nested_text(stored, "manifest", "sha256")));
    return FreshCheck{"current_artifacts", std::move(artifacts)};
  }
  if (operation == "migration_authorize_transfer") {
    ZANDREL_ASSIGN(json outbox, transfer::verify_outbox(stored));
    return FreshCheck{"current_artifacts", std::move(outbox)};
  }
  if (operation == "migration_complete_transfer" || operation == "migration_retire_source") {
    // The schema is ensured before the reservation is read from the migration tables.
    ZANDREL_TRY(migration::ensure_schema(db));
    ZANDREL_ASSIGN(auto held, migration::reservation(db, universe_uuid));
    // A universe with no reservation is reported as null, not as an error.
    return FreshCheck{"current_reservation", held ? held->view() : json(nullptr)};
  }
  if (operation == "migration_restore" || operation == "migration_restore_abort") {
    ZANDREL_ASSIGN(json outcome, restore::verify_outcome(stored));
    return FreshCheck{"current_outcome", std::move(outcome)};
  }
  // Operations without a listed check, such as create, start and stop, get the empty FreshCheck.
  return FreshCheck{};
}

Result<json> verified_at(const db::Connection& db, const std::string& operation_id) {
  // MAX over no matching rows still yields one row holding NULL, so an operation that was never
  // verified normally reads as null through optional_integer.
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, "SELECT MAX(finished_at) FROM operation_attempts WHERE "
                                                       "operation_id=?1 AND outcome='verified'"));
  stmt.bind(1, operation_id);
  ZANDREL_ASSIGN(bool row, stmt.step());
  if (!row) return json(nullptr);
  ZANDREL_ASSIGN(auto at, stmt.optional_integer(0));
  return at ? json(*at) : json(nullptr);
}

}  // namespace

// Three-valued. null when the stored result has no container_id string; false when the observation
// has none (an absent container's observation carries only observed_at and present); otherwise
// whether the two IDs are equal.
json current_matches_recorded_container(const json& stored_result, const json& current) {
  auto recorded = string_member(stored_result, "container_id");
  if (!recorded) return nullptr;
  auto observed = string_member(current, "container_id");
  if (!observed) return false;
  return *observed == *recorded;
}

Result<json> replay(const db::Connection& db, const std::string& operation_id, const std::string& universe_uuid,
                    const std::string& operation, const std::optional<std::string>& stored_result) {
  // A verified operation without a stored result cannot be replayed, and this gives an error
  // rather than an empty report.
  if (!stored_result) return error("Missing persisted result");
  ZANDREL_ASSIGN(json stored, parse_json(*stored_result));
  ZANDREL_ASSIGN(FreshCheck check, fresh_check(db, operation_id, universe_uuid, operation, stored));
  ZANDREL_ASSIGN(json at, verified_at(db, operation_id));
  ZANDREL_ASSIGN(json current, observe(universe_uuid));
  json report{{"replayed", true},
              {"historical", true},
              {"notice", kReplayNotice},
              {"verified_at", at},
              {"current_matches_recorded_container", current_matches_recorded_container(stored, current)},
              {"original_result", stored},
              {"current", std::move(current)}};
  if (check.key) report[check.key] = std::move(check.value);
  return report;
}

}  // namespace zandrel::lifecycle
