// The journal's bookkeeping around one operation ID, with a stand-in
// performer: statuses, attempts, failure records, identity refusals and
// database errors.
#include "journal/journal.h"

#include "journal/request_fields.h"
#include "store/test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace zandrel::journal {
namespace {

// The universe UUID in lower case; every request here carries it, and the returning performer
// checks it.
constexpr const char* kUniverse = "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c";

// A complete start request with observe_seconds 5, the value the returning performer expects in
// its fields.
json start_request(const std::string& operation_id = "op-1") {
  return json{{"operation", "start"},
              {"operation_id", operation_id},
              {"universe_uuid", kUniverse},
              {"authorization_ref", "ticket"},
              {"observe_seconds", 5}};
}

// The journal knows operations only through its catalog: a stand-in "start"
// that validates observe_seconds as the real one does, and a "delete" without
// fields of its own.
struct StandInStart {
  // 2 is what parsing gives when observe_seconds is absent; the requests here always give 5.
  std::uint64_t observe_seconds = 2;
};

// The catalog for these tests: start parses observe_seconds, delete parses nothing, and any other
// name is unsupported.
const Definition* stand_in(std::string_view name) {
  static const Definition start{[](const json& request, const std::string&) -> Result<Fields> {
                                  const json* given = member(request, "observe_seconds");
                                  if (!given) return Fields(StandInStart{});
                                  auto seconds = bounded_integer(given, 30);
                                  // A value bounded_integer refuses, such as the float 2.0 in
                                  // ARefusedRequestWritesNothing, is a validation error, and
                                  // nothing is journaled.
                                  if (!seconds) return error("observe_seconds must be an integer from 0 to 30");
                                  return Fields(StandInStart{*seconds});
                                },
                                nullptr, nullptr};
  // delete needs no fields; the catalog only has to know the name, so a delete request under op-1
  // can be refused as a different operation.
  static const Definition remove{[](const json&, const std::string&) -> Result<Fields> { return Fields(); }, nullptr,
                                 nullptr};
  if (name == "start") return &start;
  if (name == "delete") return &remove;
  return nullptr;
}

// One operation_attempts row; finished is true when finished_at is not null.
struct AttemptRow {
  std::int64_t id;
  bool finished;
  std::optional<std::string> outcome, detail;
};

// A fresh journal for each test: its own directory, database and context, plus the record of what
// the performer saw.
struct Journal {
  // With the schema, as the daemon opens its state; without it, for the
  // tests that build the tables themselves or check that nothing was written.
  explicit Journal(bool schema = true) : db(schema ? testing::state_db() : testing::memory_db()) {}

  testing::TempDir dir;
  db::Connection db;
  store::Layout layout{dir.path()};
  host::Podman podman{layout.podman_tmp()};
  Context ctx{db, layout, podman};
  // How many times any returning performer of this journal was called.
  int performed = 0;

  Result<json> execute_with(const json& request, const Performer& performer) {
    return journal::execute_with(ctx, request, stand_in, performer);
  }

  // A performer that returns the given outcomes in turn and records what it saw.
  Performer returning(std::vector<Result<json>> outcomes) {
    // The queue and the index live behind shared pointers, so every copy of the returned
    // std::function advances the same sequence; a call past the last outcome throws from at.
    auto queue = std::make_shared<std::vector<Result<json>>>(std::move(outcomes));
    auto next_index = std::make_shared<std::size_t>(0);
    return [this, queue, next_index](const Context&, const Attempt& attempt, const Fields& fields) -> Result<json> {
      EXPECT_EQ(attempt.universe_uuid, kUniverse);
      EXPECT_EQ(attempt.operation_id, "op-1");
      // any_cast throws if the parsed fields are not the StandInStart the catalog produced.
      EXPECT_EQ(std::any_cast<const StandInStart&>(fields).observe_seconds, 5u);
      seen_attempts.push_back(attempt.id);
      // The operation row's status while the attempt runs, before close_attempt writes anything.
      seen_status.push_back(status());
      ++performed;
      Result<json> next = std::move(queue->at((*next_index)++));
      return next;
    };
  }

  // Reads one text column; a query failure fails the test and gives nullopt.
  std::optional<std::string> column(const std::string& sql) {
    auto value = db::query_text(db, sql);
    EXPECT_TRUE(value.ok()) << sql;
    return value.ok() ? *value : std::nullopt;
  }
  std::optional<std::string> status() { return column("SELECT status FROM operations WHERE id='op-1'"); }
  std::optional<std::string> result() { return column("SELECT result FROM operations WHERE id='op-1'"); }
  std::vector<AttemptRow> attempts() {
    std::vector<AttemptRow> all;
    auto stmt = db::Statement::prepare(db,
                                       "SELECT id,finished_at,outcome,detail FROM operation_attempts WHERE "
                                       "operation_id='op-1' ORDER BY id")
                    .value();
    // step yields true while a row is available, and value() throws on a database error.
    while (stmt.step().value())
      all.push_back(
          {stmt.integer(0).value(), !stmt.is_null(1), stmt.optional_text(2).value(), stmt.optional_text(3).value()});
    return all;
  }

  std::vector<std::int64_t> seen_attempts;
  std::vector<std::optional<std::string>> seen_status;
};

TEST(Journal, VerifiesAFirstSuccessfulAttempt) {
  Journal j;
  // The member 2.0 checks that the stored result keeps its number form.
  auto outcome = j.execute_with(start_request(), j.returning({json{{"running", true}, {"b", 2.0}}}));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(json_equal(*outcome, json{{"running", true}, {"b", 2.0}}));
  EXPECT_EQ(j.seen_status, (std::vector<std::optional<std::string>>{"pending"}));
  EXPECT_EQ(j.status(), "verified");
  // The result is stored compact, with members sorted by name and 2.0 still written as 2.0.
  EXPECT_EQ(j.result(), R"({"b":2.0,"running":true})");
  // The request identity is stored in the same sorted compact form.
  EXPECT_EQ(j.column("SELECT request FROM operations WHERE id='op-1'"),
            R"({"authorization_ref":"ticket","observe_seconds":5,"operation":"start","operation_id":"op-1",)"
            R"("universe_uuid":"3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c"})");
  auto attempts = j.attempts();
  ASSERT_EQ(attempts.size(), 1u);
  // The performer saw the id of the single attempt row.
  EXPECT_EQ(j.seen_attempts, std::vector<std::int64_t>{attempts[0].id});
  EXPECT_TRUE(attempts[0].finished);
  EXPECT_EQ(attempts[0].outcome, "verified");
  EXPECT_EQ(attempts[0].detail, std::nullopt);
}

// Failures with and without details: the returned error must equal the performer's, and the stored
// record is failure_record in compact form.
TEST(Journal, StoresFailureRecordsAndReturnsTheErrorUnchanged) {
  struct Case {
    Error error;
    const char* record;
  } cases[] = {
      {failure("Target is reserved", json{{"reservation", {{"state", "checkpointed"}}}}),
       R"({"details":{"reservation":{"state":"checkpointed"}},"error":"Target is reserved"})"},
      {failure("Refused without evidence", nullptr), R"({"details":null,"error":"Refused without evidence"})"},
      {error("Podman operation failed: no such image"),
       R"({"details":null,"error":"Podman operation failed: no such image"})"},
  };
  // Each case uses a fresh journal, so op-1 is new every time.
  for (const auto& c : cases) {
    Journal j;
    auto outcome = j.execute_with(start_request(), j.returning({c.error}));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, c.error.message);
    EXPECT_EQ(outcome.error().details, c.error.details);
    EXPECT_EQ(j.status(), "failed");
    EXPECT_EQ(j.result(), c.record);
    auto attempts = j.attempts();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].outcome, "failed");
    EXPECT_EQ(attempts[0].detail, c.record);
  }
}

TEST(Journal, RerunsAFailedOperationUntilItIsVerified) {
  Journal j;
  // One performer for three calls: its queue hands out first, then second, then a success.
  auto perform = j.returning({error("first"), error("second"), json{{"ok", 1}}});
  EXPECT_EQ(j.execute_with(start_request(), perform).error().message, "first");
  // The same request with its members in another order is the same request.
  json reordered = json::parse(R"({"universe_uuid":"3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c","observe_seconds":5,)"
                               R"("operation_id":"op-1","authorization_ref":"ticket","operation":"start"})");
  EXPECT_EQ(j.execute_with(reordered, perform).error().message, "second");
  EXPECT_TRUE(j.execute_with(start_request(), perform).ok());
  // Each retry is a new attempt; the row keeps its status until the attempt ends.
  EXPECT_EQ(j.seen_status, (std::vector<std::optional<std::string>>{"pending", "failed", "failed"}));
  auto attempts = j.attempts();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].outcome, "failed");
  EXPECT_EQ(attempts[1].outcome, "failed");
  EXPECT_EQ(attempts[2].outcome, "verified");
  EXPECT_EQ(j.seen_attempts, (std::vector<std::int64_t>{attempts[0].id, attempts[1].id, attempts[2].id}));
  EXPECT_EQ(j.status(), "verified");
}

TEST(Journal, ResumesAnOperationLeftPendingByACrash) {
  Journal j;
  // A failed first run, rewritten below to look like a daemon killed mid-attempt: status pending
  // and the attempt left open.
  ASSERT_FALSE(j.execute_with(start_request(), j.returning({error("interrupted")})).ok());
  // What a daemon killed during its first attempt leaves behind.
  ASSERT_TRUE(j.db.exec("UPDATE operations SET status='pending', result=NULL; "
                        "UPDATE operation_attempts SET finished_at=NULL, outcome=NULL, detail=NULL")
                  .ok());
  auto outcome = j.execute_with(start_request(), j.returning({json{{"done", true}}}));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(j.seen_status.back(), "pending");
  auto attempts = j.attempts();
  ASSERT_EQ(attempts.size(), 2u);
  // The new attempt neither closes nor repairs the old one.
  EXPECT_FALSE(attempts[0].finished);  // the interrupted attempt stays open
  EXPECT_EQ(attempts[0].outcome, std::nullopt);
  EXPECT_EQ(attempts[1].outcome, "verified");
  EXPECT_EQ(j.status(), "verified");
}

// Each case differs from start_request in one way and must be refused under op-1, whatever the
// earlier outcome was, with nothing performed or written.
TEST(Journal, RefusesADifferentRequestUnderAnExistingId) {
  struct Case {
    const char* what;
    json request;
  } cases[] = {
      {"an extra member",
       [] {
         json r = start_request();
         r["note"] = "x";
         return r;
       }()},
      {"another value",
       [] {
         json r = start_request();
         r["observe_seconds"] = 6;
         return r;
       }()},
      {"another operation", json{{"operation", "delete"},
                                 {"operation_id", "op-1"},
                                 {"universe_uuid", kUniverse},
                                 {"authorization_ref", "ticket"}}},
      {"the universe in upper case",
       [] {
         json r = start_request();
         // Identity compares text, so the same UUID in upper case is a different request.
         r["universe_uuid"] = "3F2C8A4E-1B7D-4C9E-A2F0-5D6E7F8A9B0C";
         return r;
       }()},
  };
  // Every case is run against each of the three statuses an earlier run can leave.
  for (const char* earlier : {"verified", "failed", "pending"}) {
    for (const auto& c : cases) {
      Journal j;
      // A verified earlier run needs a success; failed and pending both start from a failure.
      Result<json> first = std::string(earlier) == "verified" ? Result<json>(json::object()) : error("failed");
      (void)j.execute_with(start_request(), j.returning({first}));
      if (std::string(earlier) == "pending") {
        // A failed row marked pending, which the refusal must treat the same way.
        ASSERT_TRUE(j.db.exec("UPDATE operations SET status='pending'").ok());
      }
      // A fingerprint of status, result and attempt count; it must be identical after the refused
      // call.
      const auto before = j.column(
          "SELECT status||coalesce(result,'')||(SELECT count(*) FROM operation_attempts) "
          "FROM operations");
      // An empty outcome list: if the journal performed anything, performed would exceed 1.
      auto outcome = j.execute_with(c.request, j.returning({}));
      ASSERT_FALSE(outcome.ok()) << earlier << ", " << c.what;
      EXPECT_EQ(outcome.error().message, "Operation ID already belongs to a different request") << c.what;
      EXPECT_EQ(j.performed, 1) << c.what;
      EXPECT_EQ(j.column("SELECT status||coalesce(result,'')||(SELECT count(*) FROM operation_attempts) FROM "
                         "operations"),
                before)
          << c.what;
    }
  }
}

// Validation fails before the journal touches the database, shown here on a database with no
// tables at all.
TEST(Journal, ARefusedRequestWritesNothing) {
  Journal j(/*schema=*/false);
  json invalid = start_request();
  invalid["observe_seconds"] = 2.0;
  EXPECT_EQ(j.execute_with(invalid, j.returning({})).error().message,
            "observe_seconds must be an integer from 0 to 30");
  // No entry in sqlite_master: nothing was created or written.
  EXPECT_EQ(j.column("SELECT CAST(count(*) AS TEXT) FROM sqlite_master"), "0");
}

// An escaping exception and a result that cannot be serialized both end as a closed, failed
// attempt.
TEST(Journal, AnExceptionOrAnUnwritableResultIsARecordedFailure) {
  struct Case {
    const char* what;
    Performer performer;
    const char* message_start;
  } cases[] = {
      {"an exception escapes the operation",
       [](const Context&, const Attempt&, const Fields&) -> Result<json> { throw std::runtime_error("boom"); },
       "Internal error: boom"},
      {"the result holds invalid UTF-8",
       [](const Context&, const Attempt&, const Fields&) -> Result<json> {
         // A lone 0xff byte is not valid UTF-8, so request_identity cannot write this result.
         return json{{"bad", "\xff"}};
       },
       "The operation's result cannot be recorded ("},
  };
  for (const auto& c : cases) {
    Journal j;
    auto outcome = j.execute_with(start_request(), c.performer);
    ASSERT_FALSE(outcome.ok()) << c.what;
    // rfind at position 0 returns 0 only when the message starts with the expected text.
    EXPECT_EQ(outcome.error().message.rfind(c.message_start, 0), 0u) << c.what << ": " << outcome.error().message;
    // Closed and recorded like any failure: never left pending with an open attempt.
    EXPECT_EQ(j.status(), "failed") << c.what;
    auto attempts = j.attempts();
    ASSERT_EQ(attempts.size(), 1u) << c.what;
    EXPECT_TRUE(attempts[0].finished) << c.what;
    EXPECT_EQ(attempts[0].outcome, "failed") << c.what;
    // The operation's result and the attempt's detail hold the same record.
    EXPECT_EQ(j.result(), attempts[0].detail) << c.what;
  }
}

// A trigger makes one statement fail with disk full, and each case shows how far the journaling
// got.
TEST(Journal, ADatabaseErrorEndsTheJournalingOfThatCall) {
  struct Case {
    const char* what;
    const char* trigger;
    int performed;
    const char* status;   // of the operation afterwards
    const char* attempt;  // outcome of the attempt afterwards ("open": none)
  } cases[] = {
      {"the attempt cannot be recorded",
       "CREATE TRIGGER t BEFORE INSERT ON operation_attempts BEGIN SELECT RAISE(ABORT,'disk full'); END", 0, "pending",
       ""},
      {"the outcome cannot be stored",
       "CREATE TRIGGER t BEFORE UPDATE ON operations BEGIN SELECT RAISE(ABORT,'disk full'); END", 1, "pending", "open"},
      {"the attempt cannot be closed",
       "CREATE TRIGGER t BEFORE UPDATE ON operation_attempts BEGIN SELECT RAISE(ABORT,'disk full'); END", 1, "verified",
       "open"},
  };
  for (const auto& c : cases) {
    Journal j(/*schema=*/false);
    // The tables are built by hand on an empty database, so that a trigger can be added before the
    // first call.
    ASSERT_TRUE(j.db.exec("CREATE TABLE operations(id TEXT PRIMARY KEY, request TEXT NOT NULL, status TEXT NOT NULL, "
                          "result TEXT); CREATE TABLE operation_attempts(id INTEGER PRIMARY KEY, operation_id TEXT NOT "
                          "NULL, started_at INTEGER NOT NULL, finished_at INTEGER, outcome TEXT, detail TEXT)")
                    .ok());
    ASSERT_TRUE(j.db.exec(c.trigger).ok());
    // Case one fails inserting the attempt after the operation row is written, so nothing is
    // performed. Case two fails the first update of operations, leaving the row pending with an
    // open attempt. Case three fails only the attempt update, after the operation was already
    // verified.
    auto outcome = j.execute_with(start_request(), j.returning({json{{"done", true}}}));
    ASSERT_FALSE(outcome.ok()) << c.what;
    // The returned message is the trigger's RAISE text, not the operation's result.
    EXPECT_EQ(outcome.error().message, "disk full") << c.what;
    EXPECT_EQ(j.performed, c.performed) << c.what;
    EXPECT_EQ(j.status(), c.status) << c.what;
    auto attempts = j.attempts();
    // An empty attempt field means no attempt row exists; otherwise there is exactly one, still
    // open.
    if (std::string(c.attempt).empty()) {
      EXPECT_TRUE(attempts.empty()) << c.what;
    } else {
      ASSERT_EQ(attempts.size(), 1u) << c.what;
      EXPECT_FALSE(attempts[0].finished) << c.what;
    }
  }
}

}  // namespace
}  // namespace zandrel::journal
