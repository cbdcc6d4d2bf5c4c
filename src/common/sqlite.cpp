/*
 * Owning wrappers over SQLite. A Connection holds the database handle and a list of kept
 * statements. A Statement either owns its compiled statement, finalizing it on release, or borrows
 * a kept one, resetting it and marking it free again. A failed bind is remembered and reported by
 * the next step, so calls can be chained unchecked. Typed reads check the column's type first. A
 * Transaction holds BEGIN IMMEDIATE and rolls back in its destructor unless commit succeeded.
 */
#include "common/sqlite.h"

#include "common/text.h"

namespace zandrel::db {

// Kept statements are finalized before the handle closes. Any Statement still borrowing one must
// be gone by then, since its in-use pointer refers to an entry cleared here.
void Connection::close() {
  for (const auto& kept : kept_) sqlite3_finalize(kept->stmt);
  kept_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// The self-move guard matters: without it, close() would destroy the handle about to be taken
// over.
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    kept_ = std::move(o.kept_);
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

namespace {

// Another process may hold the write lock for a moment (an operator pruning
// the observation log in small batches while the daemon runs): a writer
// waits for it this long instead of failing at once.
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

// On failure, the handle's own message is used when SQLite allocated one, else the generic text
// for the code; c's destructor then closes that handle.
Result<Connection> Connection::open_flags(const std::string& path, int flags) {
  Connection c;
  int rc = sqlite3_open_v2(path.c_str(), &c.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = c.db_ ? sqlite3_errmsg(c.db_) : sqlite3_errstr(rc);
    return error(lossy_utf8(text));
  }
  sqlite3_busy_timeout(c.db_, kBusyTimeoutMs);
  return c;
}

Result<Connection> Connection::open(const std::string& path) {
  return open_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<Connection> Connection::open_existing(const std::string& path) {
  return open_flags(path, SQLITE_OPEN_READWRITE);
}

std::string Connection::last_error() const { return lossy_utf8(db_ ? sqlite3_errmsg(db_) : "no database"); }

// SQLite allocates the message, so it is copied into text before sqlite3_free releases it.
Status Connection::exec(std::string_view sql) const {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return error(lossy_utf8(text));
  }
  return ok_status();
}

// The latched bind error moves with the statement; the source gives up both the statement and the
// kept flag, so its destructor touches neither.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = o.stmt_;
    db_ = o.db_;
    bind_error_ = o.bind_error_;
    in_use_ = o.in_use_;
    o.stmt_ = nullptr;
    o.in_use_ = nullptr;
  }
  return *this;
}

// A borrowed statement is reset and unbound, not finalized, so the next kept() handle finds it
// clean. An owned one is finalized.
void Statement::release() {
  if (in_use_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
    in_use_ = nullptr;
  } else if (stmt_) {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Statement::~Statement() { release(); }

// Only the first statement in sql is compiled; any text after it is not run.
Result<Statement> Statement::prepare(const Connection& db, std::string_view sql) {
  Statement s;
  s.db_ = db.raw();
  int rc = sqlite3_prepare_v2(db.raw(), sql.data(), static_cast<int>(sql.size()), &s.stmt_, nullptr);
  if (rc != SQLITE_OK) return error(db.last_error());
  return s;
}

// Entries are matched by exact SQL text. Each entry lives behind a unique_ptr, so &entry->in_use
// stays valid when kept_ grows. A busy entry yields a fresh owned statement, so two handles never
// share one compiled statement.
Result<Statement> Statement::kept(const Connection& db, std::string_view sql) {
  Connection::Kept* entry = nullptr;
  for (const auto& kept : db.kept_)
    if (kept->sql == sql) entry = kept.get();
  if (entry && entry->in_use) return prepare(db, sql);
  if (!entry) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db.raw(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return error(db.last_error());
    db.kept_.push_back(std::make_unique<Connection::Kept>(Connection::Kept{std::string(sql), stmt, false}));
    entry = db.kept_.back().get();
  }
  Statement s;
  s.db_ = db.raw();
  s.stmt_ = entry->stmt;
  s.in_use_ = &entry->in_use;
  entry->in_use = true;
  return s;
}

namespace {
// Keeps the first failure. Example: a bind giving SQLITE_RANGE followed by one giving SQLITE_OK
// leaves SQLITE_RANGE.
int keep_first(int current, int rc) { return current != SQLITE_OK ? current : rc; }
}  // namespace

Statement& Statement::bind(int index, std::int64_t value) {
  bind_error_ = keep_first(bind_error_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

// The bits are reinterpreted as signed: UINT64_MAX is stored as -1.
Statement& Statement::bind(int index, std::uint64_t value) { return bind(index, static_cast<std::int64_t>(value)); }

Statement& Statement::bind(int index, double value) {
  bind_error_ = keep_first(bind_error_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after this call.
Statement& Statement::bind(int index, std::string_view text) {
  bind_error_ = keep_first(bind_error_,
                           sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  bind_error_ = keep_first(bind_error_, sqlite3_bind_null(stmt_, index));
  return *this;
}

Error Statement::error_here() const { return error(lossy_utf8(sqlite3_errmsg(db_))); }

// A latched bind error is returned before anything executes.
Result<bool> Statement::step() {
  if (bind_error_ != SQLITE_OK) return error(lossy_utf8(sqlite3_errstr(bind_error_)));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_here();
}

Status Statement::run() {
  for (;;) {
    ZANDREL_ASSIGN(bool row, step());
    if (!row) return ok_status();
  }
}

// The bind latch is cleared too, so a reused statement does not report an earlier bind failure.
Status Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = SQLITE_OK;
  return ok_status();
}

int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

namespace {
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}
}  // namespace

Result<std::int64_t> Statement::integer(int col) const {
  int t = column_type(col);
  if (t != SQLITE_INTEGER)
    return error(std::string("column ") + std::to_string(col) + " is " + type_name(t) + ", expected integer");
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

// Empty text may come back as a null pointer, read here as "". The length comes from column_bytes,
// so embedded NULs are kept and then checked as UTF-8.
Result<std::string> Statement::text(int col) const {
  int t = column_type(col);
  if (t != SQLITE_TEXT)
    return error(std::string("column ") + std::to_string(col) + " is " + type_name(t) + ", expected text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  std::string_view bytes(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  if (auto e = utf8_error(bytes)) return error("column " + std::to_string(col) + ": " + *e);
  return std::string(bytes);
}

// Only NULL maps to nullopt; a column of another non-integer type is still an error.
Result<std::optional<std::int64_t>> Statement::optional_integer(int col) const {
  if (is_null(col)) return std::optional<std::int64_t>();
  ZANDREL_ASSIGN(auto v, integer(col));
  return std::optional<std::int64_t>(v);
}

Result<std::optional<std::string>> Statement::optional_text(int col) const {
  if (is_null(col)) return std::optional<std::string>();
  ZANDREL_ASSIGN(auto v, text(col));
  return std::optional<std::string>(std::move(v));
}

Result<Transaction> Transaction::begin(const Connection& db) {
  ZANDREL_ASSIGN(auto stmt, Statement::prepare(db, "BEGIN IMMEDIATE"));
  ZANDREL_TRY(stmt.run());
  return Transaction(&db);
}

// ROLLBACK errors are ignored. db_ is null after a successful commit or a move, so nothing runs
// then.
Transaction::~Transaction() {
  if (db_) sqlite3_exec(db_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// db_ is cleared only after COMMIT succeeds, so a failed commit still rolls back when the
// transaction is destroyed.
Status Transaction::commit() {
  ZANDREL_ASSIGN(auto stmt, Statement::prepare(*db_, "COMMIT"));
  ZANDREL_TRY(stmt.run());
  db_ = nullptr;
  return ok_status();
}

Result<std::optional<std::string>> query_text(const Connection& db, std::string_view sql) {
  ZANDREL_ASSIGN(auto stmt, Statement::prepare(db, sql));
  ZANDREL_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  ZANDREL_ASSIGN(auto v, stmt.text(0));
  return std::optional<std::string>(std::move(v));
}

}  // namespace zandrel::db
