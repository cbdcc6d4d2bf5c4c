#pragma once
// Small owning wrappers over the SQLite C API: the connection, prepared
// statements with positional parameters and typed columns, and a deferred
// transaction that rolls back unless committed.

#include "common/result.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::db {

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept : db_(o.db_), kept_(std::move(o.kept_)) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens read-write, creating the file when missing.
  static Result<Connection> open(const std::string& path);
  // Opens an existing database read-write; a missing file is an error.
  static Result<Connection> open_existing(const std::string& path);

  // Runs a batch of statements.
  Status exec(std::string_view sql) const;
  sqlite3* raw() const { return db_; }
  std::string last_error() const;

 private:
  friend class Statement;
  // Statements prepared once and kept for the connection's life.
  struct Kept {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  static Result<Connection> open_flags(const std::string& path, int flags);
  void close();
  sqlite3* db_ = nullptr;
  mutable std::vector<std::unique_ptr<Kept>> kept_;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_), bind_error_(o.bind_error_), in_use_(o.in_use_) {
    o.stmt_ = nullptr;
    o.in_use_ = nullptr;
  }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  static Result<Statement> prepare(const Connection& db, std::string_view sql);
  // The same statement, prepared once for the connection and kept: for the
  // few statements every request runs, whose preparation would otherwise
  // cost as much as their work. It is reset and its bindings cleared when
  // this handle goes; asked for while another handle holds it, it is
  // prepared afresh.
  static Result<Statement> kept(const Connection& db, std::string_view sql);

  // Parameters are numbered from 1 (?1, ?2, ...).
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::uint64_t value);  // stored as the same 64 bits signed
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::nullptr_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // true: a row is available; false: done.
  Result<bool> step();
  // Runs to completion, ignoring rows.
  Status run();
  Status reset();

  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, ...
  bool is_null(int col) const { return column_type(col) == SQLITE_NULL; }
  // Typed reads: a column of another type is an error of the read.
  Result<std::int64_t> integer(int col) const;
  Result<std::string> text(int col) const;  // must be valid UTF-8
  Result<std::optional<std::int64_t>> optional_integer(int col) const;
  Result<std::optional<std::string>> optional_text(int col) const;

 private:
  Error error_here() const;
  void release();
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  int bind_error_ = SQLITE_OK;
  bool* in_use_ = nullptr;  // set for a kept statement
};

// BEGIN IMMEDIATE ... COMMIT; destroyed uncommitted, it rolls back. The write
// lock is taken at the start: a transaction that reads and then writes can
// never find its snapshot outdated by another process's write in between
// (an operator pruning the observation log); it waits at BEGIN instead.
class Transaction {
 public:
  static Result<Transaction> begin(const Connection& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(const Connection* db) : db_(db) {}
  const Connection* db_ = nullptr;
};

// The first column of the first row as text; nullopt when there is no row.
Result<std::optional<std::string>> query_text(const Connection& db, std::string_view sql);

// The answer of a "SELECT EXISTS(...)" query with positional parameters.
template <class... Args>
Result<bool> query_exists(const Connection& db, std::string_view sql, const Args&... args) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::move(stmt).error();
  stmt->bind_all(args...);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return error("Existence query returned no row");
  auto value = stmt->integer(0);
  if (!value) return std::move(value).error();
  return *value != 0;
}

// The row a keyed query yields, made by `read` (a function of the statement
// returning Result<Row>); nullopt when the query yields none.
template <class Row, class Read>
Result<std::optional<Row>> optional_row(Statement& stmt, Read&& read) {
  auto row = stmt.step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<Row>();
  Result<Row> value = read(stmt);
  if (!value) return std::move(value).error();
  return std::optional<Row>(std::move(value).value());
}

// Every row a query yields, each made by `read`, in the query's order.
template <class Row, class Read>
Result<std::vector<Row>> all_rows(Statement& stmt, Read&& read) {
  std::vector<Row> rows;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::move(row).error();
    if (!*row) return rows;
    Result<Row> value = read(stmt);
    if (!value) return std::move(value).error();
    rows.push_back(std::move(value).value());
  }
}

}  // namespace zandrel::db
