/*
 * Tests the claim store against an in-memory database that has the operation schema applied. Each
 * case builds its own Claims fixture, so cases inside a loop never share rows. get() unwraps both
 * the Result and the optional, so it expects the claim to exist. The tests cover how views treat
 * the detail, how merges grow the detail and keep the container, outcome storage, and the ordering
 * of unresolved and listed claims.
 */
#include "store/claim.h"

#include "common/clock.h"
#include "host/sha256.h"
#include "store/records_test_rows.h"
#include "store/schema.h"
#include "store/test_support.h"

#include <gtest/gtest.h>

namespace zandrel::store {
namespace {

using testing::kU;
constexpr const char* kAuth = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// The constructor applies the schema and reports a failure through EXPECT rather than stopping the
// test.
struct Claims {
  db::Connection db = testing::memory_db();
  Claims() { EXPECT_TRUE(apply_operation_schema(db).ok()); }
  Claim get(const std::string& id = kAuth) { return claim(db, id).value().value(); }
};

// Each case pairs a stored detail text with the detail the view should show. Only "{}" and an
// object survive; an array, a number, unparsable text and NULL all show as null. The other
// expected values are the defaults that testing::insert_claim writes.
TEST(Claim, ViewShowsHashesAndAnObjectDetailOnly) {
  struct Case {
    const char* stored;
    json view_detail;
  } cases[] = {{"{}", json::object()}, {R"({"a":1})", {{"a", 1}}}, {"[]", nullptr},
               {"7", nullptr},         {"{broken", nullptr},       {nullptr, nullptr}};
  for (const auto& c : cases) {
    Claims s;
    testing::insert_claim(s.db, kAuth, kU, "restoring", 100, c.stored);
    json expected{{"authorization_id", kAuth},
                  {"operation_id", "restore-1"},
                  {"universe_uuid", kU},
                  {"handoff_sha256", std::string(64, 'h')},
                  {"source_host_uuid", "source-host"},
                  {"source_container_id", std::string(64, 's')},
                  {"image_id", std::string(64, 'e')},
                  {"state", "restoring"},
                  {"container_id", nullptr},
                  {"outcome_sha256", nullptr},
                  {"created_at", 100},
                  {"updated_at", 100},
                  {"detail", c.view_detail}};
    EXPECT_TRUE(json_equal(s.get().view(), expected)) << s.get().view().dump();
  }
  // After the loop, a fresh database shows that a missing claim reads as nullopt. The raw insert
  // then puts text into the integer created_at column to show that the read fails.
  Claims s;
  EXPECT_FALSE(claim(s.db, kAuth).value().has_value());
  ASSERT_TRUE(s.db.exec(std::string("INSERT INTO migration_restore_claims VALUES('") + kAuth +
                        "','op','u','h','hs','s','sc','i','restoring',NULL,'noon',1,NULL,NULL,NULL)")
                  .ok());
  EXPECT_FALSE(claim(s.db, kAuth).ok());  // a column of the wrong type is an error of the read
}

// The fields of each case are the stored detail, the stored container, the container argument, the
// patch, the expected detail text and the expected container. The detail is compared as text, so
// the stored form must be compact JSON.
TEST(Claim, MergeGrowsTheDetailAndNeverClearsTheContainer) {
  struct Case {
    const char* stored;
    const char* stored_container;
    std::optional<std::string> container;
    json patch;
    const char* detail;
    std::optional<std::string> expected_container;
  } cases[] = {
      {"[]", nullptr, std::nullopt, {{"a", 1}}, R"({"a":1})", std::nullopt},
      {"7", nullptr, std::nullopt, {{"a", 1}}, R"({"a":1})", std::nullopt},
      {nullptr, nullptr, std::nullopt, {{"a", 1}}, R"({"a":1})", std::nullopt},
      {R"({"a":1,"b":{"c":2}})", "old", std::nullopt, {{"b", 3}}, R"({"a":1,"b":3})", "old"},
      {R"({"a":1})", "old", std::string("new"), "not an object", R"({"a":1})", "new"},
      {R"({"a":1})", nullptr, std::string("new"), json::object(), R"({"a":1})", "new"},
  };
  for (const auto& c : cases) {
    Claims s;
    testing::insert_claim(s.db, kAuth, kU, "restoring", 100, c.stored, c.stored_container);
    ASSERT_TRUE(merge_claim(s.db, kAuth, "restore_failed", c.container, c.patch).ok());
    Claim after = s.get();
    EXPECT_EQ(after.state, "restore_failed");
    EXPECT_EQ(after.detail, c.detail);
    EXPECT_EQ(after.container_id, c.expected_container);
    // updated_at must be within five seconds of now(), while created_at keeps its inserted 100.
    EXPECT_GE(static_cast<std::uint64_t>(after.updated_at), now() - 5);
    EXPECT_EQ(after.created_at, 100);
  }
  // A merge on a missing claim must fail without creating a row.
  Claims s;
  auto missing = merge_claim(s.db, kAuth, "restored", std::nullopt, json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Restore claim not found");
  EXPECT_FALSE(claim(s.db, kAuth).value().has_value());
}

// The outcome must come back byte for byte, newlines included. The view exposes only its digest.
TEST(Claim, SetOutcomeStoresTheTextAndItsDigest) {
  Claims s;
  testing::insert_claim(s.db, kAuth, kU, "restored");
  const std::string outcome = "{\n  \"format\": \"zandrel-transfer-outcome/1\"\n}\n";
  ASSERT_TRUE(set_outcome(s.db, kAuth, outcome).ok());
  EXPECT_EQ(s.get().outcome, outcome);
  EXPECT_EQ(s.get().outcome_sha256, host::sha256_bytes(outcome).value());
  EXPECT_EQ(s.get().view()["outcome_sha256"], host::sha256_bytes(outcome).value());
  EXPECT_EQ(s.get().view().count("outcome"), 0u);
}

// Claims are inserted out of created_at order: c-failed at 300 comes before d-restoring at 200,
// yet the older one wins. e-elsewhere, at time 1, is ignored because it belongs to another
// universe. The listing must sort by time, giving 10, 20, 200, 300.
TEST(Claim, UnresolvedIsTheOldestRestoringOrFailedClaimOfTheUniverse) {
  Claims s;
  testing::insert_claim(s.db, "a-restored", kU, "restored", 10);
  testing::insert_claim(s.db, "b-not-restored", kU, "not_restored", 20);
  EXPECT_EQ(unresolved_claim(s.db, kU).value(), std::nullopt);
  testing::insert_claim(s.db, "c-failed", kU, "restore_failed", 300);
  EXPECT_EQ(unresolved_claim(s.db, kU).value().value()["authorization_id"], "c-failed");
  testing::insert_claim(s.db, "d-restoring", kU, "restoring", 200);
  testing::insert_claim(s.db, "e-elsewhere", "another-universe", "restoring", 1);
  EXPECT_EQ(unresolved_claim(s.db, kU).value().value()["authorization_id"], "d-restoring");

  json all = claims_view(s.db, kU).value();
  std::vector<std::string> order;
  for (const json& v : all) order.push_back(v["authorization_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"a-restored", "b-not-restored", "d-restoring", "c-failed"}));
}

}  // namespace
}  // namespace zandrel::store
