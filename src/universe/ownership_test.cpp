// The ownership rule against a journal: which recorded creations grant
// ownership of a container, with the role word in every refusal, and the
// migration facts that end it; and which containers this host's verified
// operations own: restored here (a destination restore), verified_owner (any
// verified maker) and restored locally (a source that resumed its own
// checkpoint).
#include "universe/ownership.h"

#include "store/records_test_rows.h"
#include "store/test_support.h"

#include <gtest/gtest.h>

namespace zandrel::universe {
namespace {

using testing::kU;
// A 64-character container ID; other tests use 64 'b's, or this ID with a suffix, to show that IDs
// must match exactly.
const std::string kC = std::string(64, 'a');

// A minimal inspect document whose Id and labels are passed in as JSON, so tests can use
// non-string values.
json container(const json& id, const json& labels) {
  return json{{"Id", id}, {"Config", {{"Labels", labels}}}, {"State", {{"Status", "exited"}}}};
}
// A container of the test universe whose label names operation_id as its creation.
json made_by(const std::string& operation_id) {
  return container(kC, {{"io.zandrel.universe", kU}, {"io.zandrel.creation-operation", operation_id}});
}

// A fresh schema whose journal rows are written with a direct INSERT into operations.
struct Journal {
  db::Connection db = testing::state_db();
  void record(const std::string& id, const json& request, const std::string& status,
              const std::optional<std::string>& result) {
    // Binds the ID, request text, status and result text to the four columns in table order.
    auto stmt = db::Statement::prepare(db, "INSERT INTO operations VALUES(?1,?2,?3,?4)").value();
    ASSERT_TRUE(stmt.bind_all(id, request.dump(), status, result).run().ok());
  }
  // Records a creation-shaped request and a result naming container_id, for any operation kind,
  // universe and status.
  void creation(const std::string& id, const char* operation, const char* universe, const std::string& status,
                const json& container_id) {
    record(id, json{{"operation", operation}, {"operation_id", id}, {"universe_uuid", universe}}, status,
           json{{"container_id", container_id}, {"status", "verified"}}.dump());
  }
};

// Turns a status into the text the tests compare: "owned" on success, otherwise the error message.
std::string refusal(const Status& s) { return s.ok() ? "owned" : s.error().message; }

TEST(Owned, OnlyAVerifiedCreationOfThisContainerForThisUniverseGrantsIt) {
  // The upper-case case shows that universe IDs compare as exact text, so a different letter case
  // is another universe.
  struct Case {
    const char* what;
    const char* operation;
    const char* universe;
    const char* status;
    json recorded_id;
    std::string expected;
  } cases[] = {
      {"verified create", "create", kU, "verified", kC, "owned"},
      {"verified clone", "clone", kU, "verified", kC, "owned"},
      {"create only pending", "create", kU, "pending", kC,
       "Clone source is not recorded as a verified Zandrel universe on this host"},
      {"create failed", "create", kU, "failed", kC,
       "Clone source is not recorded as a verified Zandrel universe on this host"},
      {"another operation kind", "start", kU, "verified", kC,
       "Clone source container does not match its recorded creation"},
      {"another universe", "create", "3F2C8A4E-1B7D-4C9E-A2F0-5D6E7F8A9B0C", "verified", kC,
       "Clone source container does not match its recorded creation"},
      {"another container", "create", kU, "verified", std::string(64, 'b'),
       "Clone source container does not match its recorded creation"},
  };
  // Each case uses its own journal holding one row, make-1. Pending and failed rows count as
  // unrecorded, while a verified row of the wrong kind, universe or container is a mismatch.
  for (const auto& c : cases) {
    Journal j;
    j.creation("make-1", c.operation, c.universe, c.status, c.recorded_id);
    EXPECT_EQ(refusal(owned(j.db, kU, made_by("make-1"), "Clone source")), c.expected) << c.what;
  }

  Journal j;
  // Without the creation label, or with a non-string one, the container has no creation operation.
  EXPECT_EQ(refusal(owned(j.db, kU, container(kC, {{"io.zandrel.universe", kU}}), "Target")),
            "Target has no creation operation");
  EXPECT_EQ(refusal(owned(j.db, kU, container(kC, {{"io.zandrel.creation-operation", 7}}), "Target")),
            "Target has no creation operation");
  // A verified row with no result text gives the error "Missing persisted result" instead of a
  // refusal about ownership.
  j.record("make-1", json{{"operation", "create"}, {"universe_uuid", kU}}, "verified", std::nullopt);
  EXPECT_EQ(refusal(owned(j.db, kU, made_by("make-1"), "Target")), "Missing persisted result");
  j.record("make-2", json{{"operation", "create"}, {"universe_uuid", kU}}, "verified", std::string("{broken"));
  // Result text that does not parse makes owned() return its parse error.
  EXPECT_FALSE(owned(j.db, kU, made_by("make-2"), "Target").ok());
}

TEST(Owned, ContainerIdsCompareAsJsonValues) {
  Journal j;
  // The recorded container_id is the number 2, so only an Id holding the same JSON value matches:
  // 2 does and 2.0 does not.
  j.creation("make-1", "create", kU, "verified", 2);
  EXPECT_EQ(refusal(owned(j.db, kU, container(2.0, {{"io.zandrel.creation-operation", "make-1"}}), "Target")),
            "Target container does not match its recorded creation");
  EXPECT_EQ(refusal(owned(j.db, kU, container(2, {{"io.zandrel.creation-operation", "make-1"}}), "Target")), "owned");
}

TEST(Owned, ATransferOrACollectionEndsTheCreationsClaim) {
  {
    Journal j;
    j.creation("make-1", "create", kU, "verified", kC);
    // A transferred reservation of this same container revokes an otherwise valid verified create.
    testing::insert_reservation(j.db, kU, "transferred", nullptr, 100, "ckpt-1", kC);
    EXPECT_EQ(refusal(owned(j.db, kU, made_by("make-1"), "Target")),
              "Target container was transferred to another host by a completed migration; its original creation no "
              "longer grants ownership");
  }
  {
    Journal j;
    j.creation("make-1", "create", kU, "verified", kC);
    // A transfer of another container of the universe does not count.
    testing::insert_reservation(j.db, kU, "transferred", nullptr, 100, "ckpt-1", std::string(64, 'b'));
    EXPECT_EQ(refusal(owned(j.db, kU, made_by("make-1"), "Target")), "owned");
    // A collection history row marking this container absent then revokes ownership as well.
    ASSERT_TRUE(j.db.exec("INSERT INTO migration_collection_history(universe_uuid,class,class_number,container_id,"
                          "container_absent_at_collection,checkpoint_operation_id,collected_by_operation,collected_at,"
                          "proof) VALUES('" +
                          std::string(kU) + "','c',1,'" + kC + "',1,'ckpt-1','gc-1',5,'{}')")
                    .ok());
    EXPECT_EQ(refusal(owned(j.db, kU, made_by("make-1"), "Target")),
              "Target container was proven absent when this universe was collected; its original creation no longer "
              "grants ownership");
  }
}

TEST(Owned, AVerifiedLocalRestoreOwnsWithoutACreation) {
  Journal j;
  j.record("local-1", json{{"operation", "migration_restore_local"}, {"universe_uuid", kU}}, "verified",
           json{{"container_id", kC}}.dump());
  // No labels are needed: the verified local restore of this universe and container grants
  // ownership before any creation lookup.
  EXPECT_EQ(refusal(owned(j.db, kU, container(kC, nullptr), "Target")), "owned");
  // For another ID both restore checks fail, and with null labels the creation path reports no
  // creation operation.
  EXPECT_EQ(refusal(owned(j.db, kU, container(std::string(64, 'b'), nullptr), "Target")),
            "Target has no creation operation");
}

// Like Journal, but every request has the same shape and the result text is passed raw, so broken
// JSON can be stored.
struct Host {
  db::Connection db = testing::state_db();
  void journal(const std::string& id, const std::string& operation, const std::string& universe,
               const std::string& status, const std::optional<std::string>& result) {
    json request{{"operation", operation}, {"operation_id", id}, {"universe_uuid", universe}};
    auto stmt = db::Statement::prepare(db, "INSERT INTO operations VALUES(?1,?2,?3,?4)").value();
    ASSERT_TRUE(stmt.bind_all(id, request.dump(), status, result).run().ok());
  }
  // Result text naming only the given container_id.
  static std::string made(const std::string& container) { return json{{"container_id", container}}.dump(); }
};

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
    // The claim names this container and restore-op, while the journal row under restore-op
    // changes with each case.
    testing::insert_claim(h.db, "auth-1", c.claim_universe, c.claim_state, 100, "{}", kC.c_str(), "restore-op");
    h.journal("restore-op", c.operation, kU, c.status, Host::made(c.result_container));
    // Only the first case owns: the claim must be restored and belong to this universe, and its
    // operation must be verified as a migration_restore whose result names this exact container.
    EXPECT_EQ(restored_here(h.db, kU, kC).value(), c.owned) << c.what;
  }
  Host h;
  testing::insert_claim(h.db, "auth-1", kU, "restored", 100, "{}", kC.c_str(), "restore-op");
  // A broken result in a claimed, verified restore is an error rather than false.
  h.journal("restore-op", "migration_restore", kU, "verified", std::string("{not json"));
  EXPECT_FALSE(restored_here(h.db, kU, kC).ok());
}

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
      {"result merely mentions it", nullptr, "create", "verified", json{{"container_id", "other"}, {"note", kC}}.dump(),
       false},
      {"prefix of a longer ID", nullptr, "create", "verified", Host::made(kC + "ff"), false},
  };
  for (const auto& c : cases) {
    Host h;
    // The claim names this container under the test universe; verified_owner itself takes no
    // universe.
    if (c.claim_state) testing::insert_claim(h.db, "auth-1", kU, c.claim_state, 100, "{}", kC.c_str());
    if (c.operation) h.journal("op-1", c.operation, kU, c.status, c.result);
    // Only the container_id member counts, as an exact string, so a mention elsewhere in the
    // result or a longer ID is no match.
    EXPECT_EQ(verified_owner(h.db, kC).value(), c.owned) << c.what;
  }
  Host h;
  // A truncated result text in a verified create yields an error rather than false.
  h.journal("op-1", "create", kU, "verified", "{\"container_id\":\"" + kC + "\"");  // cut short
  EXPECT_FALSE(verified_owner(h.db, kC).ok());
}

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
  // A verified migration_restore is not a local restore, and the result's container must match
  // exactly, so this ID plus one digit does not.
  for (const auto& c : cases) {
    Host h;
    h.journal("op-1", c.operation, c.universe, c.status, c.result);
    // Each case also records an unrelated verified create of this universe, which must not turn a
    // failing case into ownership.
    h.journal("op-2", "create", kU, "verified", Host::made("unrelated"));
    EXPECT_EQ(restored_locally(h.db, kU, kC).value(), c.owned) << c.what;
  }
  Host h;
  // A result that is not JSON makes the check fail instead of answering false.
  h.journal("op-1", "migration_restore_local", kU, "verified", "[" + kC);
  EXPECT_FALSE(restored_locally(h.db, kU, kC).ok());
}

}  // namespace
}  // namespace zandrel::universe
