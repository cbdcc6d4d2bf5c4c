#include "lifecycle/journal_schema.h"

#include "migration/schema.h"
#include "recovery/restored_locally.h"

#include <string>

namespace zandrel::lifecycle {
namespace {

constexpr const char* kJournalBatch =
    "CREATE TABLE IF NOT EXISTS operations(id TEXT PRIMARY KEY, request TEXT NOT NULL, status TEXT NOT NULL, "
    "result TEXT);\n"
    "         CREATE TABLE IF NOT EXISTS operation_attempts(id INTEGER PRIMARY KEY, operation_id TEXT NOT NULL, "
    "started_at INTEGER NOT NULL, finished_at INTEGER, outcome TEXT, detail TEXT);";

// Replays and retries read an operation's attempts by its ID; without an
// index each of those reads walks the whole attempts table, which only grows.
// An index changes no result, only how rows are found.
constexpr const char* kAttemptsByOperation =
    "CREATE INDEX IF NOT EXISTS operation_attempts_by_operation ON operation_attempts(operation_id);";

// Ownership checks ask, on every start, stop, delete and clone, whether a
// verified local restore produced the container; the few such operations are
// indexed apart so that question does not walk every operation ever recorded.
const std::string kVerifiedLocalRestores =
    std::string("CREATE INDEX IF NOT EXISTS operations_verified_local_restores ON operations(id) WHERE "
                "status='verified' AND ") +
    recovery::kLocalRestoreRequestTerm + ";";

}  // namespace

Status ensure_schema(const db::Connection& db) {
  ZANDREL_TRY(db.exec(kJournalBatch));
  ZANDREL_TRY(db.exec(kAttemptsByOperation));
  ZANDREL_TRY(db.exec(kVerifiedLocalRestores));
  return migration::ensure_schema(db);
}

}  // namespace zandrel::lifecycle
