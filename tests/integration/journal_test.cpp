// The operation journal through the real daemon on a simulated host:
// validation refusals that write nothing, failed operations re-run under the
// same ID, refusals of a different request under an existing ID, the state a
// daemon killed during an attempt leaves and its retry, and the replay of
// verified operations with their fresh checks and a fresh observation.

#include "common/json.h"
#include "common/sqlite.h"
#include "fixture/host.h"
#include "host/sha256.h"
#include "shared_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace zandrel {
namespace {

namespace fs = std::filesystem;
using testhost::Host;

// The authorization ID in the replay test. It names the outbox directory, and it is also passed as
// destination_host_uuid and as authorization_id, so the forged records and the files on disk all
// refer to the same authorization.
constexpr const char* kAuthorization = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// A journaled request that fails on this host however the operations evolve:
// it names a checkpoint that never happened here.
json release_request(const std::string& operation_id = "release-1") {
  // The checkpoint ID names no checkpoint in a fresh state database. The daemon therefore refuses
  // the release on every attempt, which gives the tests a failed operation they can repeat under
  // one ID.
  return json{{"operation", "migration_release"},
              {"operation_id", operation_id},
              {"universe_uuid", kUniverse},
              {"authorization_ref", "change 7"},
              {"checkpoint_operation_id", "never-checkpointed"}};
}

// Every test gets its own simulated host named "journal" with a running daemon. When the host
// can't be provided, the whole test is skipped rather than failed.
class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
    testhost::HostOptions options;
    options.name = "journal";
    host_ = std::make_unique<Host>(options);
    // Setup errors and daemon stderr are attached to the failures, so a broken fixture is reported
    // as such and not as a journal fault.
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    ASSERT_TRUE(host_->start()) << host_->stderr_text();
  }

  Host& host() { return *host_; }

  // Opens a new connection to the daemon's state.sqlite on every call, so each query reads what
  // the daemon has committed up to that moment.
  db::Connection state() {
    auto db = db::Connection::open((host().state_dir() / "state.sqlite").string());
    EXPECT_TRUE(db.ok());
    return std::move(db).value();
  }
  // The rows of a one-text-column query, in order.
  std::vector<std::string> texts(const std::string& sql) {
    auto db = state();
    std::vector<std::string> out;
    auto stmt = db::Statement::prepare(db, sql);
    // A statement that fails to prepare comes back as one "error: ..." row. The comparison against
    // the expected rows then fails with the SQLite message visible instead of aborting. NULL cells
    // come back as the text NULL.
    if (!stmt.ok()) return {"error: " + stmt.error().message};
    while (*stmt->step()) out.push_back(stmt->is_null(0) ? "NULL" : *stmt->text(0));
    return out;
  }
  // Raw SQL on the state database. The tests use it while the daemon is stopped to forge the
  // journal states that a crash would leave.
  void exec(const std::string& sql) {
    auto db = state();
    ASSERT_TRUE(db.exec(sql).ok()) << sql;
  }
  // SIGKILL gives the daemon no chance to finish an attempt or write an outcome. wait_exit makes
  // sure the process is gone before the test touches the database.
  void stop_daemon() {
    host().kill(SIGKILL);
    host().wait_exit();
  }
  void restart() { ASSERT_TRUE(host().start()) << host().stderr_text(); }

  // Records `request` as verified with `result`, as a verifying attempt that
  // finished at `finished_at` would have; the daemon must be stopped.
  void insert_verified(const json& request, const json& result, std::int64_t finished_at) {
    auto db = state();
    // CREATE IF NOT EXISTS lets this work both on tables the daemon already made and after the
    // replay test has dropped them. The columns must be the ones the daemon reads.
    ASSERT_TRUE(db.exec("CREATE TABLE IF NOT EXISTS operations(id TEXT PRIMARY KEY, request TEXT NOT NULL, status "
                        "TEXT NOT NULL, result TEXT); CREATE TABLE IF NOT EXISTS operation_attempts(id INTEGER "
                        "PRIMARY KEY, operation_id TEXT NOT NULL, started_at INTEGER NOT NULL, finished_at INTEGER, "
                        "outcome TEXT, detail TEXT)")
                    .ok());
    // The positional insert relies on the column order id, request, status, result declared just
    // above.
    auto op = db::Statement::prepare(db, "INSERT INTO operations VALUES(?1,?2,'verified',?3)").value();
    ASSERT_TRUE(op.bind_all(request["operation_id"].get<std::string>(), request.dump(), result.dump()).run().ok());
    // started_at and finished_at are both bound from ?2, so the forged attempt starts and ends at
    // finished_at with outcome verified. The replays report that value as verified_at.
    auto attempt = db::Statement::prepare(db,
                                          "INSERT INTO operation_attempts(operation_id,started_at,finished_at,"
                                          "outcome) VALUES(?1,?2,?2,'verified')")
                       .value();
    ASSERT_TRUE(attempt.bind_all(request["operation_id"].get<std::string>(), finished_at).run().ok());
  }

  std::unique_ptr<Host> host_;
};

// Each case is refused by validation before anything is journaled: a missing authorization_ref, an
// ID of 81 characters against the limit of 80, "zandrel" as a UUID, and observe_seconds given as
// 2.0. That last value is in range, but it is a floating-point number and not an integer.
TEST_F(Journal, RefusedRequestsWriteNothing) {
  struct Case {
    json request;
    const char* error;
  } cases[] = {
      {json{{"operation", "start"}, {"operation_id", "s-1"}, {"universe_uuid", kUniverse}},
       "Missing authorization_ref"},
      {json{{"operation", "stop"},
            {"operation_id", std::string(81, 'a')},
            {"universe_uuid", kUniverse},
            {"authorization_ref", "r"}},
       "Identifier must contain 1-80 ASCII letters, digits or hyphens"},
      {json{{"operation", "delete"}, {"operation_id", "d-1"}, {"universe_uuid", "zandrel"}, {"authorization_ref", "r"}},
       "Invalid universe UUID"},
      {json{{"operation", "start"},
            {"operation_id", "s-2"},
            {"universe_uuid", kUniverse},
            {"authorization_ref", "r"},
            {"observe_seconds", 2.0}},
       "observe_seconds must be an integer from 0 to 30"},
  };
  for (const auto& c : cases) {
    json reply = host().request(c.request);
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["error"], c.error) << c.request.dump();
    // Validation refusals carry no details member. Details only appear for refusals that happen
    // after validation.
    EXPECT_FALSE(reply.contains("details")) << reply.dump();
  }
  // The journal's tables exist from the start; a refusal adds no row to them.
  EXPECT_EQ(texts("SELECT CAST((SELECT count(*) FROM operations) + (SELECT count(*) FROM operation_attempts) AS TEXT)"),
            std::vector<std::string>{"0"});
}

TEST_F(Journal, AFailedOperationRunsAgainUnderItsIdAndKeepsEveryAttempt) {
  json first = host().request(release_request());
  ASSERT_EQ(first["ok"], false) << first.dump();
  // The stored record is what the client saw: the text and the details (or null).
  json record{{"error", first["error"]}, {"details", first.contains("details") ? first["details"] : json(nullptr)}};
  // The operation row takes status failed after its single attempt.
  EXPECT_EQ(texts("SELECT status FROM operations WHERE id='release-1'"), std::vector<std::string>{"failed"});
  EXPECT_EQ(texts("SELECT result FROM operations WHERE id='release-1'"), std::vector<std::string>{record.dump()});
  // The expected text has its members in key order, unlike the request as it was built. The stored
  // request is therefore in a normalized form and not the bytes the client sent.
  EXPECT_EQ(
      texts("SELECT request FROM operations WHERE id='release-1'"),
      std::vector<std::string>{R"({"authorization_ref":"change 7","checkpoint_operation_id":"never-checkpointed",)"
                               R"("operation":"migration_release","operation_id":"release-1",)"
                               R"("universe_uuid":"3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c"})"});

  // The same request, members in another order, is the same request.
  const std::string reordered =
      R"({"universe_uuid":"3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c","checkpoint_operation_id":"never-checkpointed",)"
      R"("operation_id":"release-1","operation":"migration_release","authorization_ref":"change 7"})"
      "\n";
  // send_raw sends the reordered JSON line exactly as written, bypassing request(). The daemon
  // accepts it as the same request and runs it again, because a failed operation is re-run and not
  // refused or replayed.
  json again = json::parse(host().send_raw(reordered));
  EXPECT_EQ(again["error"], first["error"]) << again.dump();
  // (finished_at IS NOT NULL) yields 1 for a closed attempt. The expected rows show that both
  // attempts are kept, in order, each finished with outcome failed and the same detail as the
  // stored result.
  EXPECT_EQ(texts("SELECT outcome||'/'||(finished_at IS NOT NULL)||'/'||detail FROM operation_attempts WHERE "
                  "operation_id='release-1' ORDER BY id"),
            (std::vector<std::string>{"failed/1/" + record.dump(), "failed/1/" + record.dump()}));
}

TEST_F(Journal, ADifferentRequestUnderAnExistingIdIsRefusedAndChangesNothing) {
  ASSERT_EQ(host().request(release_request())["ok"], false);
  // One row per operation: status, result and the attempt count joined into one string. Any change
  // to the row or any extra attempt alters it.
  const auto before = texts("SELECT status||result||(SELECT count(*) FROM operation_attempts) FROM operations");
  json extra = release_request();
  extra["note"] = "one more member";
  json other_checkpoint = release_request();
  other_checkpoint["checkpoint_operation_id"] = "another";
  json other_operation = release_request();
  other_operation["operation"] = "migration_abandon";
  // The first variant adds a member, the second changes the checkpoint ID and the third changes
  // the operation. Each differs from the stored request, so even a member that validation ignores
  // makes it a different request.
  for (const json& request : {extra, other_checkpoint, other_operation}) {
    json reply = host().request(request);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "Operation ID already belongs to a different request") << request.dump();
    EXPECT_FALSE(reply.contains("details"));
  }
  // Unchanged after three conflicting requests: no attempt was added and the failed record was not
  // overwritten.
  EXPECT_EQ(texts("SELECT status||result||(SELECT count(*) FROM operation_attempts) FROM operations"), before);
}

TEST_F(Journal, AnAttemptInterruptedByAKilledDaemonIsLeftOpenAndTheRetryRunsAnew) {
  ASSERT_EQ(host().request(release_request())["ok"], false);
  stop_daemon();
  // A daemon killed after recording its attempt and before the outcome leaves
  // the operation pending and the attempt without finish time or outcome.
  exec(
      "UPDATE operations SET status='pending', result=NULL; "
      "UPDATE operation_attempts SET finished_at=NULL, outcome=NULL, detail=NULL");
  // The daemon restarts on a journal whose operation is pending with one open attempt.
  restart();

  json retry = host().request(release_request());
  EXPECT_EQ(retry["ok"], false) << retry.dump();
  // The pending operation's stored request equals this one, so the retry is not taken for a
  // conflicting request. It runs a new attempt.
  EXPECT_NE(retry["error"], "Operation ID already belongs to a different request");
  // The open attempt is left as it was, not closed or rewritten. The retry adds a second attempt
  // that records failed, and the operation goes back to status failed.
  EXPECT_EQ(texts("SELECT coalesce(outcome,'open') FROM operation_attempts ORDER BY id"),
            (std::vector<std::string>{"open", "failed"}));
  EXPECT_EQ(texts("SELECT status FROM operations"), std::vector<std::string>{"failed"});

  // A SIGKILL between requests loses nothing that was journaled.
  stop_daemon();
  restart();
  // After a kill between requests, the journal still holds the failed operation, so the next
  // request runs a third attempt with the same error.
  EXPECT_EQ(host().request(release_request())["error"], retry["error"]);
  EXPECT_EQ(texts("SELECT coalesce(outcome,'open') FROM operation_attempts ORDER BY id"),
            (std::vector<std::string>{"open", "failed", "failed"}));
}

TEST_F(Journal, AVerifiedOperationIsReplayedWithAFreshObservation) {
  // The image and the container are made directly with Podman in the host, not through the daemon.
  // The only journal record of the create is the one forged below.
  const std::string image = host().import_image("localhost/replay:1");
  ASSERT_FALSE(image.empty());
  const std::string name = std::string("zandrel-") + kUniverse;
  auto created = host().run_in_host({"/usr/bin/podman", "create", "--name", name, "--label",
                                     std::string("io.zandrel.universe=") + kUniverse, image, "/bin/sleep", "100"});
  ASSERT_EQ(created.code, 0) << created.err;
  auto inspected = host().run_in_host({"/usr/bin/podman", "container", "inspect", name});
  ASSERT_EQ(inspected.code, 0) << inspected.err;
  // The full container ID from inspect, expected back as the currently observed container_id.
  const std::string container_id = json::parse(inspected.out)[0]["Id"];

  json request{{"operation", "create"},    {"operation_id", "create-1"}, {"universe_uuid", kUniverse},
               {"authorization_ref", "r"}, {"image", "sha256:" + image}, {"command", {"/bin/sleep", "100"}}};
  // matches is true when the recorded ID equals the live one and false for the 64-character ID
  // that doesn't. It is null when the result recorded no container at all.
  struct Case {
    const char* what;
    std::string recorded_container;
    json matches;
  } cases[] = {
      {"the recorded container", container_id, true},
      {"a replaced container", std::string(64, 'f'), false},
      {"a result without container", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json result{{"status", "verified"}, {"started", false}, {"network", "none"}};
    // The third case leaves container_id out entirely rather than storing an empty string.
    if (!c.recorded_container.empty()) result["container_id"] = c.recorded_container;
    stop_daemon();
    // Dropping both tables leaves each case with exactly one operation and one attempt;
    // insert_verified recreates the tables.
    exec("DROP TABLE IF EXISTS operations; DROP TABLE IF EXISTS operation_attempts");
    insert_verified(request, result, 1700000000);
    restart();
    // Cleared after the restart, so only the Podman calls made by the replay are checked below.
    host().sim().clear_calls();

    json reply = host().request(request);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const json& data = reply["data"];
    EXPECT_EQ(data["replayed"], true);
    EXPECT_EQ(data["historical"], true);
    EXPECT_EQ(data["notice"],
              "original_result is the persisted result from when this operation was verified, not current state; "
              "current is a fresh Podman observation");
    EXPECT_EQ(data["verified_at"], 1700000000);
    EXPECT_EQ(data["original_result"], result);
    EXPECT_EQ(data["current"]["present"], true);
    EXPECT_EQ(data["current"]["container_id"], container_id);
    EXPECT_EQ(data["current"]["managed_label"], true);
    EXPECT_EQ(data["current_matches_recorded_container"], c.matches);
    // Seven members: replayed, historical, notice, verified_at, original_result, current and
    // current_matches_recorded_container. The count rules out any extra member.
    EXPECT_EQ(data.size(), 7u) << data.dump();
    // Nothing was performed: no new attempt, and Podman was only asked to look.
    EXPECT_EQ(texts("SELECT CAST(count(*) AS TEXT) FROM operation_attempts"), std::vector<std::string>{"1"});
    // Every Podman call made during the replay must start with ps, container or inspect. Any
    // create, start or other changing verb fails the test.
    for (const json& call : host().sim().calls()) {
      const std::string verb = call["args"][0];
      EXPECT_TRUE(verb == "ps" || verb == "container" || verb == "inspect") << call.dump();
    }
  }

  // The observation is fresh: once the container is gone, the replay says so.
  ASSERT_EQ(host().run_in_host({"/usr/bin/podman", "rm", name}).code, 0);
  // The journal still holds the last case's record, which stored no container ID.
  // current_matches_recorded_container is therefore null both because nothing is present and
  // because nothing was recorded.
  json reply = host().request(request);
  EXPECT_EQ(reply["data"]["current"]["present"], false) << reply.dump();
  EXPECT_EQ(reply["data"]["current_matches_recorded_container"], nullptr);
}

// Replays that re-examine what the verified result vouched for.
TEST_F(Journal, ReplaysRecheckTheFilesAndRecordsTheResultVouchedFor) {
  const fs::path state = host().state_dir();
  // The digests of the exact bytes written below. Files holding these bytes match, and any other
  // content does not.
  const std::string archive = host::sha256_bytes("archive bytes").value();
  const std::string manifest = host::sha256_bytes("manifest bytes").value();
  const std::string outcome = host::sha256_bytes("outcome bytes").value();
  auto write = [](const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  };
  write(state / "migrations" / "ckpt-1" / "checkpoint.tar.zst", "archive bytes");
  // The checkpoint's manifest on disk differs from the hashed bytes, so its replay reports
  // manifest_sha256_matches false.
  write(state / "migrations" / "ckpt-1" / "manifest.json", "manifest bytes (changed since)");
  write(state / "outbox" / kAuthorization / "checkpoint.tar.zst", "archive bytes");
  write(state / "outbox" / kAuthorization / "manifest.json", "manifest bytes");
  write(state / "outbox" / kAuthorization / "outcome.json", "outcome bytes");

  auto base = [](const char* operation, const char* id) {
    return json{
        {"operation", operation}, {"operation_id", id}, {"universe_uuid", kUniverse}, {"authorization_ref", "r"}};
  };
  json checkpoint = base("migration_checkpoint", "ckpt-1");
  checkpoint.update(json{{"container_id", std::string(64, 'c')},
                         {"image", "sha256:" + std::string(64, 'e')},
                         {"source_host_uuid", kUniverse},
                         {"destination_host_uuid", kAuthorization}});
  json authorize = base("migration_authorize_transfer", "auth-op-1");
  authorize.update(json{{"checkpoint_operation_id", "ckpt-1"}, {"destination_host_uuid", kAuthorization}});
  json complete = base("migration_complete_transfer", "complete-1");
  complete["authorization_id"] = kAuthorization;
  json restore = base("migration_restore", "restore-1");
  restore["authorization_id"] = kAuthorization;

  stop_daemon();
  // Forged finish times 10, 20, 30 and 40 are expected back as each replay's verified_at, and the
  // checkpoint's replay checks for 10.
  insert_verified(checkpoint, json{{"archive", {{"sha256", archive}}}, {"manifest", {{"sha256", manifest}}}}, 10);
  // The handoff records the archive digest for the manifest as well, so the outbox manifest.json
  // (the manifest bytes) doesn't match it. No handoff.json is written, so that file reads absent
  // with a null digest.
  insert_verified(authorize,
                  json{{"authorization_id", kAuthorization},
                       {"handoff_sha256", outcome},
                       {"handoff", {{"archive", {{"sha256", archive}}}, {"manifest", {{"sha256", archive}}}}}},
                  20);
  insert_verified(complete, json{{"authorization_id", kAuthorization}}, 30);
  // The recorded outcome digest equals that of the outcome.json written to the outbox, so the
  // restore replay reports a match.
  insert_verified(restore, json{{"authorization_id", kAuthorization}, {"outcome", {{"sha256", outcome}}}}, 40);
  exec(std::string("CREATE TABLE IF NOT EXISTS migration_reservations(universe_uuid TEXT PRIMARY KEY, operation_id "
                   "TEXT NOT NULL, container_id TEXT NOT NULL, image_id TEXT NOT NULL, source_host_uuid TEXT NOT NULL, "
                   "destination_host_uuid TEXT NOT NULL, container_started_at TEXT NOT NULL, state TEXT NOT NULL, "
                   "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, detail TEXT); "
                   "INSERT INTO migration_reservations VALUES('") +
       kUniverse + "','ckpt-1','" + std::string(64, 'c') + "','" + std::string(64, 'e') +
       "','src','dst','2024-01-01T00:00:00Z','transferred',5,6,'{\"k\":1}')");
  restart();

  json c = host().request(checkpoint)["data"];
  EXPECT_EQ(c["verified_at"], 10);
  EXPECT_EQ(c["current_artifacts"]["archive_present"], true) << c.dump();
  EXPECT_EQ(c["current_artifacts"]["archive_sha256"], archive);
  EXPECT_EQ(c["current_artifacts"]["archive_sha256_matches"], true);
  EXPECT_EQ(c["current_artifacts"]["manifest_sha256_matches"], false);

  json a = host().request(authorize)["data"];
  const json& files = a["current_artifacts"]["files"];
  EXPECT_EQ(a["current_artifacts"]["outbox_directory"], (state / "outbox" / kAuthorization).string()) << a.dump();
  EXPECT_EQ(files["checkpoint.tar.zst"], (json{{"matches", true}, {"present", true}, {"sha256", archive}}));
  EXPECT_EQ(files["manifest.json"], (json{{"matches", false}, {"present", true}, {"sha256", manifest}}));
  EXPECT_EQ(files["handoff.json"], (json{{"matches", false}, {"present", false}, {"sha256", nullptr}}));

  json t = host().request(complete)["data"];
  EXPECT_EQ(t["current_reservation"]["state"], "transferred") << t.dump();
  EXPECT_EQ(t["current_reservation"]["detail"], (json{{"k", 1}}));
  // The reservation is reported without its universe_uuid key.
  EXPECT_FALSE(t["current_reservation"].contains("universe_uuid"));

  json r = host().request(restore)["data"];
  EXPECT_EQ(r["current_outcome"]["file"], (state / "outbox" / kAuthorization / "outcome.json").string()) << r.dump();
  EXPECT_EQ(r["current_outcome"]["present"], true);
  EXPECT_EQ(r["current_outcome"]["matches"], true);

  // The reservation check is fresh too: once it is archived it reads null.
  exec(std::string("DELETE FROM migration_reservations WHERE universe_uuid='") + kUniverse + "'");
  // Read again on this request, not taken from the earlier reply: once the reservation row is
  // gone, the replay reports null.
  EXPECT_EQ(host().request(complete)["data"]["current_reservation"], nullptr);
  for (const json* d : {&c, &a, &t, &r}) EXPECT_EQ((*d)["replayed"], true);
}

}  // namespace
}  // namespace zandrel
