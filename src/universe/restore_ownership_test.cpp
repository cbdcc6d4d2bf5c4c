// Which containers this host's verified operations own: restored here (a
// destination restore), verified_owner (any verified maker) and restored
// locally (a source that resumed its own checkpoint).
#include "universe/ownership.h"

#include "common/json.h"
#include "store/records_test_rows.h"
#include "store/test_support.h"
#include "universe/ownership.h"

#include <gtest/gtest.h>

namespace zandrel::universe {
namespace {

// Every case claims or journals for this universe unless the case names another one.
constexpr const char* kU = "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c";
// This is a 64-character container ID; cases build other IDs by appending to it or by repeating
// another letter.
const std::string kC = std::string(64, 'a');

// Each Host holds a fresh state database, so the rows of one case never reach another.
struct Host {
  db::Connection db = testing::state_db();
  // Writes one operations row whose request records the operation, its ID and its universe,
  // together with the given status and result text.
  void journal(const std::string& id, const std::string& operation, const std::string& universe,
               const std::string& status, const std::optional<std::string>& result) {
    json request{{"operation", operation}, {"operation_id", id}, {"universe_uuid", universe}};
    auto stmt = db::Statement::prepare(db, "INSERT INTO operations VALUES(?1,?2,?3,?4)").value();
    // Inside this void helper, a failing ASSERT_TRUE ends only the helper; the calling test still
    // records the failure.
    ASSERT_TRUE(stmt.bind_all(id, request.dump(), status, result).run().ok());
  }
  // Builds a result document whose container_id member names the given container.
  static std::string made(const std::string& container) { return json{{"container_id", container}}.dump(); }
};

// Every case but the first changes one thing from a verified restore with a restored claim, and
// only that first case owns the container.
TEST(Ownership, RestoredHereNeedsARestoredClaimAndItsVerifiedRestore) {
  struct Case {
    const char* what;
    const char* claim_state;
    const char* operation;
    const char* status;
    std::string result_container;
    std::string claim_universe;
    bool owned;
  } cases[] = {
      {"verified restore", "restored", "migration_restore", "verified", kC, kU, true},
      {"claim not restored", "restore_failed", "migration_restore", "verified", kC, kU, false},
      {"restore not verified", "restored", "migration_restore", "failed", kC, kU, false},
      {"result names another container", "restored", "migration_restore", "verified", std::string(64, 'b'), kU, false},
      {"journal row of another operation", "restored", "create", "verified", kC, kU, false},
      {"claim of another universe", "restored", "migration_restore", "verified", kC, "another-universe", false},
  };
  for (const auto& c : cases) {
    Host h;
    // The claim points at journal row restore-op, which is the row written next; the check must
    // find that row verified.
    testing::insert_claim(h.db, "auth-1", c.claim_universe, c.claim_state, 100, "{}", kC.c_str(), "restore-op");
    h.journal("restore-op", c.operation, kU, c.status, Host::made(c.result_container));
    EXPECT_EQ(restored_here(h.db, kU, kC).value(), c.owned) << c.what;
  }
  // A result that is not JSON makes the check fail rather than answer false.
  Host h;
  testing::insert_claim(h.db, "auth-1", kU, "restored", 100, "{}", kC.c_str(), "restore-op");
  h.journal("restore-op", "migration_restore", kU, "verified", std::string("{not json"));
  EXPECT_FALSE(restored_here(h.db, kU, kC).ok());
}

// verified_owner is given only the container. A restored claim alone suffices, and so does a
// verified create or clone journal row alone.
TEST(Ownership, VerifiedOwnerIsARestoredClaimOrAVerifiedCreateOrClone) {
  struct Case {
    const char* what;
    const char* claim_state;  // nullptr: no claim
    const char* operation;    // nullptr: no journal row
    const char* status;
    std::optional<std::string> result;
    bool owned;
  } cases[] = {
      {"only a restored claim names it", "restored", nullptr, nullptr, std::nullopt, true},
      {"verified create", nullptr, "create", "verified", Host::made(kC), true},
      {"verified clone", nullptr, "clone", "verified", Host::made(kC), true},
      {"verified restore whose claim failed", "restore_failed", "migration_restore", "verified", Host::made(kC), false},
      {"failed create", nullptr, "create", "failed", Host::made(kC), false},
      {"result merely mentions it", nullptr, "create", "verified",
       json{{"container_id", "other"}, {"note", kC}}.dump(), false},
      {"prefix of a longer ID", nullptr, "create", "verified", Host::made(kC + "ff"), false},
  };
  for (const auto& c : cases) {
    Host h;
    // This claim names no journal operation, unlike the claims in the restored_here cases.
    if (c.claim_state) testing::insert_claim(h.db, "auth-1", kU, c.claim_state, 100, "{}", kC.c_str());
    if (c.operation) h.journal("op-1", c.operation, kU, c.status, c.result);
    // Ownership follows the container_id member exactly: a mention elsewhere in the result does
    // not count, and neither does a longer ID that has this one as a prefix.
    EXPECT_EQ(verified_owner(h.db, kC).value(), c.owned) << c.what;
  }
  Host h;
  // The result is cut off before its closing brace, so the check fails instead of answering.
  h.journal("op-1", "create", kU, "verified", "{\"container_id\":\"" + kC + "\"");  // cut short
  EXPECT_FALSE(verified_owner(h.db, kC).ok());
}

// Only a verified migration_restore_local row of this universe naming this container counts; a
// verified destination restore of the same container does not.
TEST(Ownership, RestoredLocallyNeedsAVerifiedLocalRestoreOfThisUniverse) {
  struct Case {
    const char* what;
    const char* operation;
    const char* status;
    std::string universe;
    std::optional<std::string> result;
    bool owned;
  } cases[] = {
      {"verified local restore", "migration_restore_local", "verified", kU, Host::made(kC), true},
      {"failed local restore", "migration_restore_local", "failed", kU, Host::made(kC), false},
      {"another universe", "migration_restore_local", "verified", "another-universe", Host::made(kC), false},
      {"destination restore", "migration_restore", "verified", kU, Host::made(kC), false},
      {"another container", "migration_restore_local", "verified", kU, Host::made(kC + "0"), false},
  };
  for (const auto& c : cases) {
    Host h;
    h.journal("op-1", c.operation, c.universe, c.status, c.result);
    // A second verified row, for another operation and container, sits beside each case, so the
    // answer must come from the case's own row.
    h.journal("op-2", "create", kU, "verified", Host::made("unrelated"));
    EXPECT_EQ(restored_locally(h.db, kU, kC).value(), c.owned) << c.what;
  }
  Host h;
  // A result that opens an array and never closes it makes the check fail.
  h.journal("op-1", "migration_restore_local", kU, "verified", "[" + kC);
  EXPECT_FALSE(restored_locally(h.db, kU, kC).ok());
}

}  // namespace
}  // namespace zandrel::universe
