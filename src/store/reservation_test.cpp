/*
 * Tests for the reservation store and the operation schema, each run on a fresh in-memory
 * database. Store applies the operation schema when it is built, and get() expects the universe's
 * reservation to exist. Rows are planted through testing::insert_reservation, so every field a
 * test does not pass carries that helper's filler values.
 */
#include "store/reservation.h"

#include "common/clock.h"
#include "store/records_test_rows.h"
#include "store/schema.h"
#include "store/test_support.h"

#include <gtest/gtest.h>

namespace zandrel::store {
namespace {

using testing::kU;

struct Store {
  db::Connection db = testing::memory_db();
  Store() { EXPECT_TRUE(apply_operation_schema(db).ok()); }
  // Defaults to kU, the universe that most tests plant.
  Reservation get(const std::string& universe = kU) { return reservation(db, universe).value().value(); }
};

// Applies the schema twice. The backfill uses INSERT OR IGNORE against UNIQUE(universe_uuid,
// collected_by_operation), so the second pass adds no duplicate and the history holds exactly
// "u/gc-1".
TEST(MigrationSchema, IsRepeatableAndBackfillsTheHistoryOnce) {
  auto db = testing::memory_db();
  // A database from before the history existed: a tombstone without entries.
  ASSERT_TRUE(db.exec("CREATE TABLE migration_universe_tombstones(universe_uuid TEXT PRIMARY KEY, class TEXT NOT NULL, "
                      "class_number INTEGER NOT NULL, container_id TEXT NOT NULL, container_absent_at_collection "
                      "INTEGER NOT NULL, checkpoint_operation_id TEXT NOT NULL, collected_by_operation TEXT NOT NULL, "
                      "collected_at INTEGER NOT NULL, proof TEXT NOT NULL); INSERT INTO migration_universe_tombstones "
                      "VALUES('u','terminal',1,'c',1,'ckpt','gc-1',50,'{}')")
                  .ok());
  ASSERT_TRUE(apply_operation_schema(db).ok());
  ASSERT_TRUE(apply_operation_schema(db).ok());
  EXPECT_EQ(db::query_text(db,
                           "SELECT group_concat(universe_uuid||'/'||collected_by_operation) FROM "
                           "migration_collection_history")
                .value(),
            "u/gc-1");
  // Names every table and index in sorted order, so adding or renaming one in the schema must be
  // mirrored in this string.
  EXPECT_EQ(db::query_text(db,
                           "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type IN "
                           "('table','index') AND name NOT LIKE 'sqlite_%' ORDER BY name)")
                .value(),
            "garbage_collection_effects,garbage_collection_reclaim_attempts,garbage_collection_runs,"
            "migration_authorizations,migration_authorizations_by_universe,migration_collection_history,"
            "migration_collection_history_by_operation,migration_reservation_history,"
            "migration_reservation_history_by_universe,migration_reservations,migration_restore_claims,"
            "migration_restore_claims_by_state,migration_restore_claims_by_universe,migration_universe_tombstones,"
            "operation_attempts,operation_attempts_by_operation,operations,"
            "operations_verified_local_restores");
}

TEST(Reservation, ViewAndDetailValueReadWhateverIsStored) {
  // Each case maps a stored detail text to what view() and detail_value() return. For example,
  // "[1,2]" stays an array in view() but gives {} from detail_value().
  struct Case {
    const char* stored;
    json view_detail;
    json detail_value;
  } cases[] = {
      {nullptr, nullptr, json::object()},
      {R"({"archive_sha256":"ab"})", {{"archive_sha256", "ab"}}, {{"archive_sha256", "ab"}}},
      {"[1,2]", {1, 2}, json::object()},
      {"7", 7, json::object()},
      {"not json", nullptr, json::object()},
  };
  for (const auto& c : cases) {
    Store s;
    // created_at 100 also sets updated_at to 100 through the shared ?9 parameter, which is why the
    // expected view has both at 100.
    testing::insert_reservation(s.db, kU, "checkpointed", c.stored, 100);
    Reservation r = s.get();
    json expected{{"operation_id", "ckpt-1"},
                  {"container_id", std::string(64, 'c')},
                  {"image_id", std::string(64, 'e')},
                  {"source_host_uuid", "source-host"},
                  {"destination_host_uuid", "destination-host"},
                  {"container_started_at", "2024-02-29T12:34:56.123456789Z"},
                  {"state", "checkpointed"},
                  {"created_at", 100},
                  {"updated_at", 100},
                  {"detail", c.view_detail}};
    EXPECT_TRUE(json_equal(r.view(), expected)) << r.view().dump();
    EXPECT_TRUE(json_equal(r.detail_value(), c.detail_value)) << (c.stored ? c.stored : "NULL");
  }
  Store s;
  // A fresh store with no row gives an empty optional and not an error.
  EXPECT_FALSE(reservation(s.db, kU).value().has_value());
}

TEST(Reservation, MergeKeepsEvidenceAndReplacesSameNamedKeysWhole) {
  // Each case gives the stored detail, the patch, and the compact JSON text expected in the row
  // afterwards.
  struct Case {
    const char* stored;
    json patch;
    const char* merged;
  } cases[] = {
      {R"({"a":1,"n":{"x":1,"y":2}})", {{"b", 2}, {"n", {{"x", 9}}}}, R"({"a":1,"b":2,"n":{"x":9}})"},
      {nullptr, {{"a", 1}}, R"({"a":1})"},
      {"[]", {{"a", 1}}, R"({"a":1})"},
      {"garbage", {{"a", 1}}, R"({"a":1})"},
      {R"({"a":1})", json::array({1}), R"({"a":1})"},  // a patch that is no object adds nothing
      {R"({"a":1})", nullptr, R"({"a":1})"},
  };
  for (const auto& c : cases) {
    Store s;
    testing::insert_reservation(s.db, kU, "checkpointed", c.stored, 100);
    ASSERT_TRUE(merge_state(s.db, kU, "transfer_authorized", c.patch).ok());
    Reservation r = s.get();
    EXPECT_EQ(r.state, "transfer_authorized");
    EXPECT_EQ(r.detail, c.merged);
    EXPECT_EQ(r.created_at, 100);
    // updated_at must have been refreshed to within five of now(), while created_at keeps its
    // planted 100.
    EXPECT_GE(static_cast<std::uint64_t>(r.updated_at), now() - 5);
  }
  Store s;
  // Merging into a missing reservation fails and does not create a row.
  auto missing = merge_state(s.db, kU, "released", json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Reservation not found");
  EXPECT_FALSE(reservation(s.db, kU).value().has_value());
}

TEST(Reservation, SetStateReplacesTheDetailWholeAndIgnoresMissingRows) {
  Store s;
  testing::insert_reservation(s.db, kU, "reserved", R"({"a":1})");
  ASSERT_TRUE(set_state(s.db, kU, "checkpointing", json{{"b", 2}}).ok());
  EXPECT_EQ(s.get().detail, R"({"b":2})");
  EXPECT_EQ(s.get().state, "checkpointing");
  // An UPDATE that matches no row is not an error, so set_state on an unknown universe still
  // succeeds.
  EXPECT_TRUE(set_state(s.db, "no-such-universe", "checkpointing", json::object()).ok());
}

TEST(Reservation, ArchiveMovesOnlyAReservationStillInTheExpectedState) {
  Store s;
  testing::insert_reservation(s.db, kU, "released", R"({"released_by":"rel-1"})", 100);
  // A reservation that moved on is neither copied nor removed.
  EXPECT_FALSE(archive_reservation(s.db, kU, "checkpointed", "ckpt-2").value());
  EXPECT_EQ(s.get().state, "released");
  EXPECT_EQ(history_view(s.db, kU).value(), json::array());

  EXPECT_TRUE(archive_reservation(s.db, kU, "released", "ckpt-2").value());
  EXPECT_FALSE(reservation(s.db, kU).value().has_value());
  // The row is already gone, so a second archive finds nothing and returns false.
  EXPECT_FALSE(archive_reservation(s.db, kU, "released", "ckpt-3").value());
  // A second reservation of the same universe archives beside the first.
  testing::insert_reservation(s.db, kU, "collected", "[]", 200, "ckpt-2");
  EXPECT_TRUE(archive_reservation(s.db, kU, "collected", "local-1").value());
  json history = history_view(s.db, kU).value();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["operation_id"], "ckpt-1");
  EXPECT_EQ(history[0]["state"], "released");
  EXPECT_EQ(history[0]["detail"], json({{"released_by", "rel-1"}}));
  EXPECT_EQ(history[0]["archived_by_operation"], "ckpt-2");
  EXPECT_GE(history[0]["archived_at"].get<std::uint64_t>(), now() - 5);
  EXPECT_EQ(history[1]["operation_id"], "ckpt-2");
  EXPECT_EQ(history[1]["detail"], json::array());
  EXPECT_EQ(history[1]["archived_by_operation"], "local-1");
  // Eight keys per history entry, matching history_view.
  EXPECT_EQ(history[1].size(), 8u);
}

TEST(Reservation, ListsAllOldestFirstThenByUniverse) {
  Store s;
  // Two rows share created_at 300, so universe order decides between u-a and u-c.
  testing::insert_reservation(s.db, "u-c", "reserved", nullptr, 300);
  testing::insert_reservation(s.db, "u-b", "reserved", nullptr, 100);
  testing::insert_reservation(s.db, "u-a", "reserved", nullptr, 300);
  auto all = reservations(s.db).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, "u-b");
  EXPECT_EQ(all[1].first, "u-a");
  EXPECT_EQ(all[2].first, "u-c");
}

}  // namespace
}  // namespace zandrel::store
