#include "common/sqlite.h"

#include <gtest/gtest.h>

namespace zandrel::db {
namespace {

Connection memory_database() {
  Connection db = Connection::open(":memory:").value();
  EXPECT_TRUE(db.exec("CREATE TABLE t(v INTEGER)").ok());
  return db;
}

std::string count(const Connection& db) {
  return query_text(db, "SELECT CAST(COUNT(*) AS TEXT) FROM t").value().value();
}

TEST(KeptStatement, IsResetBetweenUsesAndPreparedAfreshWhileHeld) {
  Connection db = memory_database();
  constexpr const char* kInsert = "INSERT INTO t VALUES(?1)";
  {
    Statement first = Statement::kept(db, kInsert).value();
    ASSERT_TRUE(first.bind(1, 7).run().ok());
    // Held by `first`: a second handle is a statement of its own.
    Statement second = Statement::kept(db, kInsert).value();
    ASSERT_TRUE(second.bind(1, 8).run().ok());
  }
  // Kept and reset: the bindings are gone (NULL is inserted), and a moved
  // connection keeps its statements.
  Connection moved = std::move(db);
  ASSERT_TRUE(Statement::kept(moved, kInsert).value().run().ok());
  EXPECT_EQ(count(moved), "3");
  EXPECT_EQ(query_text(moved, "SELECT group_concat(COALESCE(v,'null')) FROM t").value().value(), "7,8,null");

  // A kept query left mid-way holds no read: its handle's end resets it.
  ASSERT_TRUE(Statement::kept(moved, "SELECT v FROM t").value().step().value());
  EXPECT_TRUE(moved.exec("DROP TABLE t").ok());
}

}  // namespace
}  // namespace zandrel::db
