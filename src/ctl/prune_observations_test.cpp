/*
 * Tests prune_observations and parse_age against a ten-row observation log built in a temporary
 * database. A table of bounds checks which ids survive, how many rows are reported deleted and
 * remaining, how many batches ran, and that the operations table keeps its one row. A second table
 * pins which age strings parse. A third test opens a second connection to the same file to show
 * that the daemon's transaction waits out a pruning batch that holds the write lock.
 */
#include "ctl/prune_observations.h"

#include "store/schema.h"
#include "store/test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace zandrel::ctl {
namespace {

// Observation rows 1..10 observed at 1000, 1010, ..., 1090, and one
// journaled operation that no pruning may touch.
db::Connection log_of_ten(const std::string& path) {
  auto db = db::Connection::open(path);
  if (!db.ok() || !store::apply_schema(*db).ok()) std::abort();
  // Ids follow insertion order, so id n is observed at 990 + 10n, which the cases' cutoffs rely
  // on.
  for (int i = 0; i < 10; ++i)
    if (!db->exec("INSERT INTO observations(observed_at,operation,result) VALUES(" + std::to_string(1000 + 10 * i) +
                  ",'identity','{}')")
             .ok())
      std::abort();
  if (!db->exec("INSERT INTO operations VALUES('op-1','{}','verified','{}')").ok()) std::abort();
  return std::move(*db);
}

std::vector<std::int64_t> ids(const db::Connection& db) {
  std::vector<std::int64_t> out;
  auto stmt = db::Statement::prepare(db, "SELECT id FROM observations ORDER BY id");
  while (stmt->step().value()) out.push_back(stmt->integer(0).value());
  return out;
}

// Expected batch counts equal the deleted rows divided by the batch size, rounded up: six rows at
// 4 per batch take 2, the both-bounds case deletes ids 1-6 at 2 per batch in 3, keeping none
// deletes ten at 3 per batch in 4, and a prune that deletes nothing runs none.
TEST(PruneObservations, EachBoundDeletesOnlyWhatItSelectsInBatches) {
  struct Case {
    const char* name;
    PruneBounds bounds;
    std::vector<std::int64_t> left;
    std::uint64_t batches;
  };
  // now = 1100: "older than 45 s" selects rows observed before 1055 (ids 1-6).
  const std::vector<Case> cases = {
      {"by age", {45, std::nullopt, 4}, {7, 8, 9, 10}, 2},
      {"by count", {std::nullopt, 3, 500}, {8, 9, 10}, 1},
      {"both: either bound selects", {45, 8, 2}, {7, 8, 9, 10}, 3},
      {"nothing old enough", {1000, std::nullopt, 500}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
      {"keeping more than there is", {std::nullopt, 50, 500}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
      {"keeping none", {std::nullopt, 0, 3}, {}, 4},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    db::Connection db = log_of_ten(dir.file("state.sqlite"));
    auto pruned = prune_observations(db, c.bounds, 1100);
    ASSERT_TRUE(pruned.ok()) << c.name << ": " << pruned.error().message;
    EXPECT_EQ(ids(db), c.left) << c.name;
    EXPECT_EQ(pruned->deleted, 10 - c.left.size()) << c.name;
    EXPECT_EQ(pruned->remaining, c.left.size()) << c.name;
    EXPECT_EQ(pruned->batches, c.batches) << c.name;
    // group_concat over the single row yields exactly its id, so any change to operations fails
    // here.
    EXPECT_EQ(db::query_text(db, "SELECT group_concat(id) FROM operations").value(), "op-1") << c.name;
  }
}

TEST(PruneObservations, AgesAreReadStrictly) {
  // Each rejected text stands for one class of input: no text, no digits, a sign, a fraction, an
  // unknown unit, and a count too large for 64 bits.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"3600", 3600},
      {"90s", 90},
      {"90m", 5400},
      {"12h", 43200},
      {"30d", 2592000},
      {"", std::nullopt},
      {"d", std::nullopt},
      {"-5d", std::nullopt},
      {"1.5h", std::nullopt},
      {"5w", std::nullopt},
      {"99999999999999999999d", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_age(text), seconds) << text;
}

// The daemon's transactions wait for another process's short write (a
// pruning batch) instead of failing with "database is locked".
TEST(PruneObservations, TheDaemonsTransactionsWaitForABatchInsteadOfFailing) {
  testing::TempDir dir;
  db::Connection daemon = log_of_ten(dir.file("state.sqlite"));
  auto pruner = db::Connection::open_existing(dir.file("state.sqlite"));
  ASSERT_TRUE(pruner.ok());
  // BEGIN IMMEDIATE takes the write lock at once and holds it, like one pruning batch, until the
  // thread commits 200 ms later.
  ASSERT_TRUE(pruner->exec("BEGIN IMMEDIATE; DELETE FROM observations WHERE id=1").ok());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)pruner->exec("COMMIT");
  });
  // The daemon's transaction starts while the lock is held; it must wait for that commit instead
  // of failing with database is locked.
  auto tx = db::Transaction::begin(daemon);
  ASSERT_TRUE(tx.ok()) << tx.error().message;
  EXPECT_TRUE(daemon.exec("INSERT INTO observations(observed_at,operation,result) VALUES(2000,'identity','{}')").ok());
  EXPECT_TRUE(tx->commit().ok());
  release.join();
  // Id 1 is gone through the pruner's commit and the daemon's row took a new id, so the front is
  // 2.
  EXPECT_EQ(ids(daemon).front(), 2);
  // open_existing refuses a missing file instead of creating an empty database there.
  EXPECT_FALSE(db::Connection::open_existing(dir.file("absent.sqlite")).ok());
}

}  // namespace
}  // namespace zandrel::ctl
