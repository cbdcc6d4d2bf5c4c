// Which snapshot images a delete may remove: only those whose operation
// label names a clone of this universe, from the image's own source, and
// (for a verified clone) exactly the recorded image and source container.
#include "ops/lifecycle/snapshot_provenance.h"

#include "store/test_support.h"

#include <gtest/gtest.h>

namespace zandrel::lifecycle {
namespace {

// The target universe, and the source that the image's io.zandrel.universe label names in the
// default labels.
constexpr const char* kTarget = "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c";
constexpr const char* kSource = "11111111-2222-4333-8444-555555555555";
const std::string kImage = std::string(64, 'd');
const std::string kSourceContainer = std::string(64, 's');

// Its Names entry "x" is not a snapshot name; provenance does not check names, so the entry does
// not affect these cases.
json image(const json& labels) { return json{{"Id", "sha256:" + kImage}, {"Names", {"x"}}, {"Labels", labels}}; }
json snapshot_labels() {
  return json{{"io.zandrel.snapshot-for", kTarget},
              {"io.zandrel.snapshot-operation", "clone-1"},
              {"io.zandrel.snapshot-source-container", kSourceContainer},
              {"io.zandrel.universe", kSource}};
}
json clone_request() { return json{{"operation", "clone"}, {"universe_uuid", kTarget}, {"source_uuid", kSource}}; }
json clone_result() { return json{{"snapshot_image", kImage}, {"source_container_id", kSourceContainer}}; }

// One journal row stored under 'clone-1'; a result of nullopt stores the row without a result.
struct Row {
  json request;
  const char* status;
  std::optional<std::string> result;
};

TEST(SnapshotProvenance, ProvesOnlyThisUniversesOwnClones) {
  // A null value removes the label and any other value replaces it, so each case differs from the
  // default labels in one key.
  auto with = [](const char* key, const json& value) {
    json labels = snapshot_labels();
    if (value.is_null())
      labels.erase(key);
    else
      labels[key] = value;
    return labels;
  };
  // Like with, but changes one member of the stored clone request.
  auto request_with = [](const char* key, const json& value) {
    json r = clone_request();
    if (value.is_null())
      r.erase(key);
    else
      r[key] = value;
    return r;
  };
  // Returns serialized text, because Row stores the result column as a string.
  auto result_with = [](const char* key, const json& value) {
    json r = clone_result();
    r[key] = value;
    return r.dump();
  };
  struct Case {
    const char* what;
    json labels;
    std::optional<Row> row;
    bool removable;
  } cases[] = {
      {"verified clone with this image", snapshot_labels(), Row{clone_request(), "verified", clone_result().dump()},
       true},
      {"pending clone", snapshot_labels(), Row{clone_request(), "pending", std::nullopt}, true},
      {"failed clone", snapshot_labels(), Row{clone_request(), "failed", "{\"error\":\"x\"}"}, true},
      {"no operation label", with("io.zandrel.snapshot-operation", nullptr),
       Row{clone_request(), "verified", clone_result().dump()}, false},
      {"operation label not a string", with("io.zandrel.snapshot-operation", 5),
       Row{clone_request(), "verified", clone_result().dump()}, false},
      {"operation not in the journal", snapshot_labels(), std::nullopt, false},
      {"journal row is a create", snapshot_labels(), Row{request_with("operation", "create"), "pending", std::nullopt},
       false},
      {"clone of another universe", snapshot_labels(),
       Row{request_with("universe_uuid", kSource), "pending", std::nullopt}, false},
      {"image from another source", with("io.zandrel.universe", kTarget), Row{clone_request(), "pending", std::nullopt},
       false},
      {"image without a source label", with("io.zandrel.universe", nullptr),
       Row{clone_request(), "pending", std::nullopt}, false},
      {"neither names a source", with("io.zandrel.universe", nullptr),
       Row{request_with("source_uuid", nullptr), "pending", std::nullopt}, true},
      {"verified clone recorded another image", snapshot_labels(),
       Row{clone_request(), "verified", result_with("snapshot_image", std::string(64, 'e'))}, false},
      {"verified clone recorded another source container", snapshot_labels(),
       Row{clone_request(), "verified", result_with("source_container_id", std::string(64, 't'))}, false},
      {"verified clone without a result", snapshot_labels(), Row{clone_request(), "verified", std::nullopt}, false},
  };
  // Each case gets a fresh database, so no row leaks from one case into the next.
  for (const auto& c : cases) {
    auto db = testing::state_db();
    if (c.row) {
      // The four values are the operation ID, the request JSON, the status and the result, in that
      // order.
      auto stmt = db::Statement::prepare(db, "INSERT INTO operations VALUES('clone-1',?1,?2,?3)").value();
      ASSERT_TRUE(stmt.bind_all(c.row->request.dump(), c.row->status, c.row->result).run().ok());
    }
    auto proven = snapshot_provenance(db, kTarget, image(c.labels));
    ASSERT_TRUE(proven.ok()) << c.what << ": " << proven.error().message;
    EXPECT_EQ(*proven, c.removable) << c.what;
  }
}

// A malformed request, or a malformed result on a verified row, must make the call fail instead of
// returning true or false.
TEST(SnapshotProvenance, UnreadableJournalRowsFailTheCheck) {
  const std::string request = clone_request().dump();
  const std::pair<std::string, std::string> rows[] = {{"{broken", "{}"}, {request, "{broken"}};
  for (const auto& [stored_request, stored_result] : rows) {
    auto db = testing::state_db();
    auto stmt = db::Statement::prepare(db, "INSERT INTO operations VALUES('clone-1',?1,'verified',?2)").value();
    ASSERT_TRUE(stmt.bind_all(stored_request, stored_result).run().ok());
    EXPECT_FALSE(snapshot_provenance(db, kTarget, image(snapshot_labels())).ok()) << stored_request;
  }
}

}  // namespace
}  // namespace zandrel::lifecycle
