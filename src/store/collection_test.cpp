/*
 * Tests the collection store on fresh databases. The tests check that a universe keeps its first
 * tombstone while every distinct collecting operation adds one history entry, that an unparsable
 * proof reads as null, and how collected_absent and the reservation store's transferred_away
 * decide for one container. record() builds the shared record, in which only the collecting
 * operation, the absence flag and the container vary.
 */
#include "store/collection.h"

#include "store/records_test_rows.h"
#include "store/reservation.h"
#include "store/schema.h"
#include "store/test_support.h"

#include <gtest/gtest.h>

namespace zandrel::store {
namespace {

using testing::kU;

// The record's universe, class, checkpoint, time 500 and proof are fixed.
CollectionRecord record(const std::string& by, bool absent = true, const std::string& container = "c1") {
  return CollectionRecord{kU,  "terminal_reservation_container_absent", 1, container, absent, "ckpt-1", by,
                          500, json{{"observed", {{"present", false}}}}};
}

// Three calls: a first collection inserts the tombstone (true), its replay changes nothing
// (false), and gc-2 with another class and container adds only history (false).
TEST(Collection, RecordsOneTombstoneAndEveryCollectionOnce) {
  auto db = testing::memory_db();
  ASSERT_TRUE(apply_operation_schema(db).ok());
  EXPECT_EQ(tombstone(db, kU).value(), std::nullopt);

  EXPECT_TRUE(record_collection(db, record("gc-1")).value());
  EXPECT_FALSE(record_collection(db, record("gc-1")).value());  // a replay changes nothing
  auto second = record("gc-2", false, "c2");
  second.class_name = "terminal_reservation_retired";
  second.class_number = 2;
  EXPECT_FALSE(record_collection(db, second).value());  // keeps the first tombstone, adds history

  json stone = tombstone(db, kU).value().value();
  json first_entry{{"class", "terminal_reservation_container_absent"},
                   {"class_number", 1},
                   {"container_id", "c1"},
                   {"container_absent_at_collection", true},
                   {"checkpoint_operation_id", "ckpt-1"},
                   {"collected_by_operation", "gc-1"},
                   {"collected_at", 500},
                   {"proof", {{"observed", {{"present", false}}}}}};
  json second_entry = first_entry;
  second_entry["class"] = "terminal_reservation_retired";
  second_entry["class_number"] = 2;
  second_entry["container_id"] = "c2";
  second_entry["container_absent_at_collection"] = false;
  second_entry["collected_by_operation"] = "gc-2";
  json expected = first_entry;
  // occurrences also holds the entry that created the tombstone, because every collection goes
  // into the history.
  expected["occurrences"] = json::array({first_entry, second_entry});
  EXPECT_TRUE(json_equal(stone, expected)) << stone.dump();
  EXPECT_TRUE(json_equal(collection_history(db, kU).value(), expected["occurrences"]));
}

// The tombstone is inserted raw, with no history row and an unparsable proof.
TEST(Collection, ProofThatDoesNotParseReadsAsNull) {
  auto db = testing::memory_db();
  ASSERT_TRUE(apply_operation_schema(db).ok());
  ASSERT_TRUE(db.exec(std::string("INSERT INTO migration_universe_tombstones VALUES('") + kU +
                      "','k',1,'c',0,'ckpt','gc-1',5,'{broken')")
                  .ok());
  ASSERT_TRUE(apply_operation_schema(db).ok());  // the next start back-fills the history
  json stone = tombstone(db, kU).value().value();
  EXPECT_TRUE(stone["proof"].is_null());
  ASSERT_EQ(stone["occurrences"].size(), 1u);
  EXPECT_TRUE(stone["occurrences"][0]["proof"].is_null());
}

// state_db supplies the tables of both the collection and the reservation stores.
TEST(Ownership, CollectedAbsentAndTransferredAwayNameOneContainer) {
  auto db = testing::state_db();
  // A fresh database answers false.
  EXPECT_FALSE(collected_absent(db, kU, "c1").value());
  EXPECT_FALSE(transferred_away(db, kU, "c1").value());

  ASSERT_TRUE(record_collection(db, record("gc-1", true, "c1")).value());
  // gc-2 writes only history, yet c2 must still count as collected absent; gc-3 recorded c3 as
  // present.
  ASSERT_FALSE(record_collection(db, record("gc-2", true, "c2")).value());  // history only
  ASSERT_FALSE(record_collection(db, record("gc-3", false, "c3")).value());
  EXPECT_TRUE(collected_absent(db, kU, "c1").value());
  EXPECT_TRUE(collected_absent(db, kU, "c2").value());
  EXPECT_FALSE(collected_absent(db, kU, "c3").value());
  EXPECT_FALSE(collected_absent(db, "other-universe", "c1").value());

  // transferred_away must hold for a transferred reservation's container, both before and after
  // archiving. It is false for a reservation that is only transfer_authorized and for a container
  // that no reservation names.
  testing::insert_reservation(db, kU, "transferred", nullptr, 100, "ckpt-1", "t1");
  EXPECT_TRUE(transferred_away(db, kU, "t1").value());
  ASSERT_TRUE(archive_reservation(db, kU, "transferred", "restore-1").value());
  EXPECT_TRUE(transferred_away(db, kU, "t1").value());  // still true once archived
  testing::insert_reservation(db, kU, "transfer_authorized", nullptr, 100, "ckpt-2", "t2");
  EXPECT_FALSE(transferred_away(db, kU, "t2").value());
  EXPECT_FALSE(transferred_away(db, kU, "c1").value());
}

}  // namespace
}  // namespace zandrel::store
