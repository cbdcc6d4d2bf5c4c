/*
 * Tests for the API's single entry point. Each test gets its own fixture, and with it a new test
 * state whose metadata holds a seeded host UUID. The tests call handle or answer directly, then
 * compare the envelope both as returned and as the last row written to the observations table. The
 * read-only variable is cleared before and after each test, so a test that sets it cannot affect
 * the next one.
 */
#include "api/handle.h"

#include "common/clock.h"
#include "journal/test_support.h"
#include "ops/capabilities.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zandrel::api {
namespace {

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZANDREL_READ_ONLY");
    // The identity report reads this row. Without it, identity fails with "Query returned no
    // rows", as the last test shows.
    ASSERT_TRUE(db_.exec("INSERT INTO metadata VALUES('host_uuid','0f0e0d0c-0b0a-4908-8706-050403020100');").ok());
  }
  void TearDown() override { ::unsetenv("ZANDREL_READ_ONLY"); }

  // The last log row as (operation, envelope text).
  std::pair<std::string, std::string> last_log() {
    // Ordering by id descending with LIMIT 1 picks the row with the highest id, which is the one
    // the latest handle call appended.
    auto stmt = db::Statement::prepare(db_, "SELECT operation,result FROM observations ORDER BY id DESC LIMIT 1");
    EXPECT_TRUE(*stmt->step());
    return {*stmt->text(0), *stmt->text(1)};
  }

  testing::TestState state_;
  // This reference points into state_, so it must be declared after state_ to bind to an already
  // constructed member.
  const db::Connection& db_ = state_.db;
};

TEST_F(HandleTest, WrapsResultsAndLogsTheWholeEnvelope) {
  std::uint64_t before = now();
  json env = handle(state_.ctx, {{"operation", "identity"}});
  EXPECT_EQ(env["ok"], true);
  EXPECT_EQ(env["data"], json({{"host_uuid", "0f0e0d0c-0b0a-4908-8706-050403020100"}}));
  EXPECT_GE(env["observed_at"].get<std::uint64_t>(), before);
  // Exactly three members on success: ok, observed_at and data. No error member is present.
  EXPECT_EQ(env.size(), 3u);
  auto [operation, text] = last_log();
  EXPECT_EQ(operation, "identity");
  // The logged row is the compact text of the very envelope returned, byte for byte.
  EXPECT_EQ(text, dump_compact(env));
  EXPECT_EQ(handle(state_.ctx, {{"operation", "capabilities"}})["data"], ops::capabilities());
}

TEST_F(HandleTest, UnlistedNamesAreRefusedAndLoggedUnderTheNameReceived) {
  // Requests that are not objects, or whose operation is not a string, are logged with an empty
  // name. String names are matched exactly, so a capital letter or a leading space makes them
  // unlisted, yet they are still logged as sent.
  struct Case {
    json request;
    std::string logged_as;
  } cases[] = {
      {json::object(), ""},
      {{{"operation", 7}}, ""},
      {json::array({"identity"}), ""},
      {"identity", ""},
      {{{"operation", "Identity"}}, "Identity"},
      {{{"operation", " identity"}}, " identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    json env = handle(state_.ctx, c.request);
    EXPECT_EQ(env["ok"], false);
    EXPECT_EQ(env["error"], kUnsupported);
    EXPECT_FALSE(env.contains("details"));
    EXPECT_EQ(last_log().first, c.logged_as);
  }
}

TEST_F(HandleTest, ReadOnlyModeIsOnOnlyForExactlyOne) {
  const json create = {{"operation", "create"}};
  // Near misses such as "1 ", " 1" and the empty string all leave the mode off. Create may still
  // fail here, but not with the read-only refusal.
  for (const char* off : {"true", "yes", "1 ", " 1", "", "0"}) {
    SCOPED_TRACE(off);
    ::setenv("ZANDREL_READ_ONLY", off, 1);
    EXPECT_NE(handle(state_.ctx, create)["error"], kReadOnlyRefusal);
  }
  ::setenv("ZANDREL_READ_ONLY", "1", 1);
  // With the mode on, entries flagged false are refused, including the not_available ones. So are
  // unknown names such as "nope" and the empty name: they get the read-only refusal, not the
  // unsupported one.
  for (const char* refused :
       {"create", "migration_status", "garbage_collect_plan", "migration_preflight", "nope", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(handle(state_.ctx, {{"operation", refused}})["error"], kReadOnlyRefusal);
  }
  EXPECT_EQ(handle(state_.ctx, {{"operation", "identity"}})["ok"], true);
  // Re-read per request: switching it off takes effect at once.
  ::setenv("ZANDREL_READ_ONLY", "0", 1);
  EXPECT_NE(handle(state_.ctx, create)["error"], kReadOnlyRefusal);
}

TEST_F(HandleTest, ObservationsListTheTwentyNewestBeforeTheirOwnRow) {
  // This writes 25 rows, op0 to op24, with ids 1 to 25. The newest twenty run from op24 (id 25)
  // down to op5. The observations request's own row is appended only after its report is built, so
  // it does not appear in its own list.
  for (int i = 0; i < 25; ++i) (void)handle(state_.ctx, {{"operation", "op" + std::to_string(i)}});
  json env = handle(state_.ctx, {{"operation", "observations"}});
  const json& rows = env["data"]["observations"];
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows[0]["operation"], "op24");
  EXPECT_EQ(rows[19]["operation"], "op5");
  EXPECT_EQ(rows[0]["id"], 25);
  // Each listed row has three members, of which id and operation are checked here.
  EXPECT_EQ(rows[0].size(), 3u);
  EXPECT_EQ(last_log().first, "observations");
}

TEST_F(HandleTest, TheCapabilitiesTextIsWhatTheEnvelopeWriterWrites) {
  const std::string text = answer(state_.ctx, {{"operation", "capabilities"}});
  const json env = json::parse(text);
  // The envelope writer's text must equal an independent compact dump of the same three members,
  // so capabilities carries no extra members.
  EXPECT_EQ(text, dump_compact(json{{"ok", true}, {"observed_at", env["observed_at"]}, {"data", ops::capabilities()}}));
  EXPECT_EQ(last_log().second, text);
}

TEST_F(HandleTest, AFailedLogWriteReplacesTheEnvelope) {
  // With the table gone the append fails. The capabilities result is then lost, and the returned
  // envelope carries only the database's message.
  ASSERT_TRUE(db_.exec("DROP TABLE observations").ok());
  json env = handle(state_.ctx, {{"operation", "capabilities"}});
  EXPECT_EQ(env, json({{"ok", false}, {"error", "Observation persistence failed: no such table: observations"}}));
}

TEST_F(HandleTest, DatabaseErrorsOfReportsAreFailureEnvelopes) {
  // Emptying metadata makes identity's query find no row. That error comes back as a failure
  // envelope, not as a thrown exception.
  ASSERT_TRUE(db_.exec("DELETE FROM metadata").ok());
  json env = handle(state_.ctx, {{"operation", "identity"}});
  EXPECT_EQ(env["ok"], false);
  EXPECT_EQ(env["error"], "Query returned no rows");
}

}  // namespace
}  // namespace zandrel::api
