// Faults of the state's storage while the daemon serves: the state
// directory's filesystem runs full, and the database files become read-only.
// Requests then fail with clear errors, the daemon keeps serving and recovers
// when the fault goes, and nothing recorded before it is lost or corrupted.

#include "common/json.h"
#include "fixture/host.h"
#include "shared_names.h"
#include "storage_faults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zandrel {
namespace {

using integration::ReadOnlyDatabase;
using testhost::Host;

constexpr const char* kPersistenceFailed = "Observation persistence failed: ";

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
    host_ = std::make_unique<Host>(testhost::HostOptions::named("faults"));
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
  }
  Host& host() { return *host_; }

  // A query through the sqlite3 tool inside the host (the state may sit on a
  // mount only the host sees); its output without the final line feed.
  std::string sql(const std::string& query) { return integration::state_sql(host(), query); }
  // Everything recorded so far, as one text.
  std::string recorded() {
    return sql(
        "SELECT (SELECT group_concat(id||'|'||observed_at||'|'||operation||'|'||result,'\n') FROM "
        "observations)||'\n'||(SELECT group_concat(id||'|'||request||'|'||status||'|'||result,'\n') FROM "
        "operations)||'\n'||(SELECT group_concat(id||'|'||operation_id||'|'||outcome,'\n') FROM "
        "operation_attempts)");
  }
  // The records of `before` are still there, unchanged, in a sound database.
  void expect_kept(const std::string& before) {
    host().kill();
    host().wait_exit();
    EXPECT_EQ(sql("PRAGMA integrity_check"), "ok");
    integration::expect_lines_kept(before, recorded());
  }

  json create(const std::string& operation_id, const char* universe) {
    return host().request({{"operation", "create"},
                           {"operation_id", operation_id},
                           {"universe_uuid", universe},
                           {"authorization_ref", "faults"},
                           {"image", "sha256:" + image_},
                           {"command", {"/bin/sleep", "1000"}}});
  }
  // Some history: reports, a refusal and a verified create.
  void record_history() {
    image_ = host().import_image("localhost/busybox");
    ASSERT_EQ(image_.size(), 64u);
    for (const char* op : {"identity", "capabilities", "no_such_operation"}) host().request({{"operation", op}});
    json created = create("create-before", kUniverse);
    ASSERT_EQ(created["ok"], true) << created;
  }
  // While the fault lasts: every kind of request fails with a clear error,
  // and the daemon goes on answering.
  void expect_clear_failures(const std::string& cause) {
    std::vector<json> requests{{{"operation", "identity"}}, {{"operation", "capabilities"}}};
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      for (const json& req : requests) {
        json reply = host().request(req);
        SCOPED_TRACE(reply.dump());
        EXPECT_EQ(reply["ok"], false);
        const std::string error = reply.value("error", "");
        EXPECT_EQ(error.rfind(kPersistenceFailed, 0), 0u);
        EXPECT_NE(error.find(cause), std::string::npos);
        seen.insert(error);
      }
      json journaled = create("create-during", kOther);
      EXPECT_EQ(journaled["ok"], false) << journaled;
      EXPECT_NE(journaled.value("error", "").find(cause), std::string::npos) << journaled;
      seen.insert(journaled.value("error", ""));
    }
    for (const std::string& e : seen) std::cout << "[ fault ] " << e << "\n";
    EXPECT_TRUE(host().running()) << host().stderr_text();
  }
  // After the fault: served again, and the create refused during it now runs.
  void expect_recovered() {
    json identity = host().request({{"operation", "identity"}});
    EXPECT_EQ(identity["ok"], true) << identity;
    json retried = create("create-during", kOther);
    EXPECT_EQ(retried["ok"], true) << retried;
  }

  std::unique_ptr<Host> host_;
  std::string image_;
};

TEST_F(Faults, AFullStateFilesystemFailsRequestsClearlyAndLosesNothing) {
  integration::small_state_filesystem(host(), "4m");
  ASSERT_TRUE(host().start()) << host().stderr_text();
  record_history();
  const std::string before = recorded();

  const std::string filler = integration::fill_filesystem(host(), host().state_dir().string());
  expect_clear_failures("database or disk is full");

  ASSERT_EQ(host().run_in_host({"/bin/rm", filler}).code, 0);
  expect_recovered();
  expect_kept(before);
}

TEST_F(Faults, ReadOnlyDatabaseFilesFailRequestsClearlyAndLoseNothing) {
  ASSERT_TRUE(host().start()) << host().stderr_text();
  record_history();
  const std::string before = recorded();

  ReadOnlyDatabase read_only(host());
  if (!read_only.error.empty()) GTEST_SKIP() << read_only.error;

  expect_clear_failures("disk I/O error");
  read_only.lift();
  expect_recovered();
  expect_kept(before);
}

}  // namespace
}  // namespace zandrel
