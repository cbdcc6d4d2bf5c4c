/*
 * Unit tests of the two universe gates against fresh in-memory databases holding the whole schema.
 * They check that an empty state passes and that the reservation state alone decides while a
 * reservation row exists. They also check that unresolved claims refuse only when no reservation
 * exists, and that a tombstone refuses create and clone but not the reservation gate. A broken row
 * or a missing table must never let both gates pass, and must never come back as a Failure.
 */
#include "universe/gates.h"

#include "store/claim.h"
#include "store/collection.h"
#include "store/records_test_rows.h"
#include "store/reservation.h"
#include "store/test_support.h"

#include <gtest/gtest.h>

namespace zandrel::universe {
namespace {

using store::CollectionRecord;
using store::record_collection;

using testing::kU;
constexpr const char* kAuth = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

TEST(Gates, AFreshStatePasses) {
  auto db = testing::state_db();
  EXPECT_TRUE(refuse_if_reserved(db, kU, "start").ok());
  EXPECT_TRUE(refuse_identity_reuse(db, kU, "create").ok());
}

TEST(Gates, TheReservationStateAloneDecides) {
  struct Case {
    const char* state;
    bool refused;
  } cases[] = {{"released", false},           {"collected", false},   {"reserved", true},
               {"checkpointing", true},       {"checkpointed", true}, {"checkpoint_failed", true},
               {"transfer_authorized", true}, {"transferred", true},  {"abandoned", true}};
  // Each case gets its own database, so rows from one state never reach the next.
  for (const auto& c : cases) {
    auto db = testing::state_db();
    testing::insert_reservation(db, kU, c.state, R"({"k":1})");
    // An unresolved claim beside a reservation is not consulted.
    testing::insert_claim(db, kAuth, kU, "restore_failed");
    // The claim beside the reservation is restore_failed, which refuses on its own in the next
    // test, so a pass for released or collected shows the claim was never read.
    auto gate = refuse_if_reserved(db, kU, "delete");
    ASSERT_EQ(!gate.ok(), c.refused) << c.state;
    if (!c.refused) continue;
    EXPECT_EQ(gate.error().message, std::string("Universe ") + kU +
                                        " is reserved by migration operation ckpt-1 (state " + c.state +
                                        "); delete is refused while the reservation exists");
    ASSERT_TRUE(gate.error().is_failure());
    // The details must equal the reservation's own view as read back from the store.
    json expected{{"reservation", store::reservation(db, kU).value()->view()}};
    EXPECT_TRUE(json_equal(*gate.error().details, expected)) << gate.error().details->dump();
  }
}

TEST(Gates, AnUnresolvedClaimRefusesWhenThereIsNoReservation) {
  struct Case {
    const char* state;
    bool refused;
  } cases[] = {{"restoring", true}, {"restore_failed", true}, {"restored", false}, {"not_restored", false}};
  // Only restoring and restore_failed count as unresolved here; restored and not_restored pass.
  for (const auto& c : cases) {
    auto db = testing::state_db();
    testing::insert_claim(db, kAuth, kU, c.state);
    // A restoring claim of another universe shows the lookup is limited to the universe asked
    // about.
    testing::insert_claim(db, "other-authorization", "another-universe", "restoring");
    auto gate = refuse_if_reserved(db, kU, "clone from this source");
    ASSERT_EQ(!gate.ok(), c.refused) << c.state;
    if (!c.refused) continue;
    EXPECT_EQ(gate.error().message, std::string("Universe ") + kU +
                                        " has an unresolved restore claim for authorization " + kAuth + " (state " +
                                        c.state +
                                        "); clone from this source is refused until migration_restore verifies it or "
                                        "migration_restore_abort closes it");
    // The details hold the claim's view, read back by its authorization ID.
    json expected{{"restore_claim", store::claim(db, kAuth).value()->view()}};
    EXPECT_TRUE(json_equal(*gate.error().details, expected)) << gate.error().details->dump();
  }
}

TEST(Gates, ACollectedIdentityIsRefusedForGood) {
  auto db = testing::state_db();
  // The record names class terminal_reservation_container_absent, class number 1, operation gc-1
  // and time 500, which reappear in the expected message and details.
  ASSERT_TRUE(record_collection(db, CollectionRecord{kU, "terminal_reservation_container_absent", 1, "c1", true,
                                                     "ckpt-1", "gc-1", 500, json{{"p", 1}}})
                  .value());
  // The same tombstone refuses both actions, and only the action word changes in the message.
  for (const char* action : {"create", "clone"}) {
    auto gate = refuse_identity_reuse(db, kU, action);
    ASSERT_FALSE(gate.ok());
    EXPECT_EQ(gate.error().message,
              std::string("Universe ") + kU +
                  " was collected on this host by garbage collection operation gc-1 (class "
                  "terminal_reservation_container_absent); " +
                  action +
                  " with this universe UUID is refused, because reusing a collected identity requires a verified "
                  "handoff restore or an explicit replacement procedure");
    json expected{{"tombstone",
                   {{"universe_uuid", kU},
                    {"class", "terminal_reservation_container_absent"},
                    {"class_number", 1},
                    {"collected_by_operation", "gc-1"},
                    {"collected_at", 500}}}};
    EXPECT_TRUE(json_equal(*gate.error().details, expected)) << gate.error().details->dump();
  }
  // The tombstone does not block the reservation gate (delete, start).
  EXPECT_TRUE(refuse_if_reserved(db, kU, "delete").ok());
  // A tombstone blocks only its own universe UUID.
  EXPECT_TRUE(refuse_identity_reuse(db, "another-universe", "create").ok());
}

TEST(Gates, ADatabaseErrorNeverPasses) {
  struct Case {
    const char* what;
    const char* sabotage;
  } cases[] = {
      {"unreadable reservation",
       "INSERT INTO migration_reservations VALUES('U','op',X'00','i','s','d','t','released',1,1,NULL)"},
      {"unreadable claim",
       "INSERT INTO migration_restore_claims VALUES('a','op','U','h','hs','s','sc','i','restoring',"
       "NULL,'yesterday',1,NULL,NULL,NULL)"},
      {"unreadable tombstone", "INSERT INTO migration_universe_tombstones VALUES('U','k',1,'c',1,'ck','gc',5,X'FF00')"},
  };
  // Each sabotage adds one row to one migration table for the universe "U", and at least one of
  // the two gates must then fail.
  for (const auto& c : cases) {
    auto db = testing::state_db();
    ASSERT_TRUE(db.exec(c.sabotage).ok()) << c.what;
    auto reserved = refuse_if_reserved(db, "U", "start");
    auto reused = refuse_identity_reuse(db, "U", "create");
    EXPECT_FALSE(reserved.ok() && reused.ok()) << c.what;
    // A gate that fails on a broken row must fail with a plain error, never a Failure, so a caller
    // cannot mistake it for a refusal.
    for (const Status* gate : {&reserved, &reused}) {
      if (!gate->ok()) {
        EXPECT_FALSE(gate->error().is_failure()) << c.what << ": " << gate->error().message;
      }
    }
  }
  // A database without the migration tables refuses too.
  auto db = testing::memory_db();
  EXPECT_FALSE(refuse_if_reserved(db, "U", "start").ok());
  EXPECT_FALSE(refuse_identity_reuse(db, "U", "create").ok());
}

}  // namespace
}  // namespace zandrel::universe
