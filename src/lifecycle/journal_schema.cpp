#include "lifecycle/journal_schema.h"

#include "migration/schema.h"

namespace zandrel::lifecycle {
namespace {

constexpr const char* kJournalBatch =
    "CREATE TABLE IF NOT EXISTS operations(id TEXT PRIMARY KEY, request TEXT NOT NULL, status TEXT NOT NULL, "
    "result TEXT);\n"
    "         CREATE TABLE IF NOT EXISTS operation_attempts(id INTEGER PRIMARY KEY, operation_id TEXT NOT NULL, "
    "started_at INTEGER NOT NULL, finished_at INTEGER, outcome TEXT, detail TEXT);";

}  // namespace

Status ensure_schema(const db::Connection& db) {
  ZANDREL_TRY(db.exec(kJournalBatch));
  return migration::ensure_schema(db);
}

}  // namespace zandrel::lifecycle
