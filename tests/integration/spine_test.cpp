// The daemon's spine, shown on the real binary: start-up and host binding,
// the socket's framing rules, dispatch with the observation log, and the
// inventory report with its failure and timeout paths.

#include "common/json.h"
#include "common/process.h"
#include "common/sqlite.h"
#include "fixture/host.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace zandrel {
namespace {

using testhost::Hook;
using testhost::Host;
using namespace std::chrono_literals;

// Each test that needs the host fixture calls this first. When Host reports a reason it cannot
// run, the test is skipped with that reason instead of failing.
#define SKIP_WITHOUT_HOSTS()                                         \
  do {                                                               \
    if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why; \
  } while (0)

// Checks that a raw socket reply is one line whose only line feed is its last byte, then parses
// it. For an empty reply, size() - 1 wraps to npos, which find also returns, so only the parse
// check catches that case.
json reply_of(const std::string& raw) {
  EXPECT_EQ(raw.find('\n'), raw.size() - 1) << "exactly one line: " << raw;
  auto parsed = parse_json(raw);
  EXPECT_TRUE(parsed.ok()) << raw;
  // On a parse failure a null json comes back, so the caller's comparisons fail instead of
  // dereferencing an error.
  return parsed.ok() ? *parsed : json();
}

// The host receives this with a trailing line feed in SetUp. The metadata row checked later must
// hold it without one.
constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";

// This is the whole reply a framing fault gets: just error and ok. Comparing with equality also
// shows there is no observed_at, which dispatched replies carry.
json framing(const char* text) { return json{{"error", text}, {"ok", false}}; }

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits, so a directory or socket compares directly with 0700 or 0600.
  return st.st_mode & 07777;
}

// Rows of a table as compact JSON texts, read while no daemon runs.
std::vector<std::string> rows(const Host& host, const char* sql) {
  auto db = db::Connection::open((host.state_dir() / "state.sqlite").string());
  EXPECT_TRUE(db.ok());
  auto stmt = db::Statement::prepare(*db, sql);
  EXPECT_TRUE(stmt.ok()) << (stmt.ok() ? "" : stmt.error().message);
  // Each row becomes "key=value" from its first two text columns, so a two-column SELECT is
  // expected. The loop stops at the first step that yields no row, and does not run at all if
  // preparing failed.
  std::vector<std::string> out;
  while (stmt.ok() && *stmt->step()) out.push_back(*stmt->text(0) + "=" + *stmt->text(1));
  return out;
}

class Spine : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_HOSTS();
    testhost::HostOptions options;
    // The machine ID is written with a trailing line feed, the way such a file holds it.
    options.machine_id = std::string(kMachineId) + "\n";
    host_ = std::make_unique<Host>(options);
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
  }
  Host& host() { return *host_; }
  std::unique_ptr<Host> host_;
};

TEST_F(Spine, StartsPrivateAndBindsTheStateToTheMachine) {
  // This leaves a file under podman-tmp. After start the directory must be empty, so start-up
  // clears what an earlier run left there.
  std::filesystem::create_directories(host().state_dir() / "podman-tmp" / "left");
  std::ofstream(host().state_dir() / "podman-tmp" / "left" / "over") << "x";
  ASSERT_TRUE(host().start()) << host().stderr_text();
  // A clean start may write nothing to stderr but the ready line.
  EXPECT_EQ(host().stderr_text(), "Zandrel local API ready: " + host().socket_path().string() + "\n");
  EXPECT_EQ(mode_of(host().state_dir()), 0700u);
  EXPECT_EQ(mode_of(host().socket_path()), 0600u);
  for (const char* dir : {"podman-tmp", "migrations", "inbox", "outbox"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(mode_of(host().state_dir() / dir), 0700u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(host().state_dir() / "podman-tmp"));

  json identity = host().request({{"operation", "identity"}});
  ASSERT_EQ(identity["ok"], true) << identity;
  // 36 characters is the hyphenated UUID text form. The same value must come back after a restart.
  const std::string uuid = identity["data"]["host_uuid"];
  EXPECT_EQ(uuid.size(), 36u);
  host().kill();
  host().wait_exit();

  // Another start on the same machine keeps the identity.
  ASSERT_TRUE(host().start()) << host().stderr_text();
  EXPECT_EQ(host().request({{"operation", "identity"}})["data"]["host_uuid"], uuid);
  host().kill();
  host().wait_exit();
  // There are exactly two metadata rows. Sorted by key, machine_id comes second, stored without
  // the line feed given in SetUp.
  auto metadata = rows(host(), "SELECT key,value FROM metadata ORDER BY key");
  ASSERT_EQ(metadata.size(), 2u);
  EXPECT_EQ(metadata[1], std::string("machine_id=") + kMachineId);

  // A changed machine ID is refused, and the state is left as it was.
  host().set_machine_id("00000000000000000000000000000001\n");
  // Start-up with a different machine ID ends the process with status 1. The metadata read
  // afterwards must equal the rows taken before.
  EXPECT_FALSE(host().start());
  Host::Exit exit = host().wait_exit();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 1);
  EXPECT_NE(host().stderr_text().find("Error: "), std::string::npos);
  EXPECT_NE(host().stderr_text().find("State belongs to a different host; explicit identity adoption required"),
            std::string::npos)
      << host().stderr_text();
  EXPECT_EQ(rows(host(), "SELECT key,value FROM metadata ORDER BY key"), metadata);
}

TEST_F(Spine, RefusesAnEmptyMachineId) {
  // A space and a line feed count as empty, so whitespace is set aside before the emptiness check.
  host().set_machine_id(" \n");
  EXPECT_FALSE(host().start());
  EXPECT_EQ(host().wait_exit().code, 1);
  EXPECT_NE(host().stderr_text().find("empty"), std::string::npos) << host().stderr_text();
}

TEST_F(Spine, StartUpFailuresEndTheProcessWithAnErrorLine) {
  // A socket file left by an earlier run is never removed by the daemon.
  ASSERT_TRUE(host().start()) << host().stderr_text();
  // Killing the daemon leaves its socket file behind, which the assertion below relies on.
  host().kill();
  host().wait_exit();
  ASSERT_TRUE(std::filesystem::exists(host().socket_path()));
  // keep_stale_socket makes this start meet the file the killed run left. The bind then fails with
  // "Address already in use" (os error 98) and the process exits with 1.
  EXPECT_FALSE(host().start(15s, /*keep_stale_socket=*/true));
  Host::Exit stale = host().wait_exit();
  EXPECT_TRUE(stale.exited);
  EXPECT_EQ(stale.code, 1);
  // rfind with position 0 only matches at the start, so this checks that stderr begins with the
  // error prefix.
  EXPECT_EQ(host().stderr_text().rfind("Error: ", 0), 0u) << host().stderr_text();
  // Plain text an operator can act on: what failed, the path, the system's reason.
  EXPECT_EQ(host().stderr_text(),
            "Error: bind socket '" + host().socket_path().string() +
                "': Address already in use (os error 98); a socket file is already there (left by an earlier run, "
                "or another daemon's): remove it if no daemon answers on it\n");

  // The root directory given as the socket path is refused, and start-up exits with 1.
  host().set_env("ZANDREL_SOCKET", "/");
  EXPECT_FALSE(host().start());
  EXPECT_EQ(host().wait_exit().code, 1);
  EXPECT_NE(host().stderr_text().find("Invalid socket path"), std::string::npos) << host().stderr_text();
}

TEST_F(Spine, AnswersFramingFaultsOnTheWire) {
  ASSERT_TRUE(host().start()) << host().stderr_text();
  // The body is 1 + 4094 + 1 = 4096 bytes of a JSON string, and the line feed is byte 4097. It is
  // accepted and, being a string rather than an object, is dispatched and answered "Unsupported
  // operation".
  const std::string exact = "\"" + std::string(4094, 'x') + "\"\n";
  EXPECT_EQ(reply_of(host().send_raw(exact))["error"], "Unsupported operation");
  // Refused at the 4097th byte, before the 2-second read timeout could end it.
  EXPECT_EQ(reply_of(host().send_raw(std::string(4097, ' '), {}, /*shut_write=*/false)), framing("Request too large"));
  // An empty line is invalid JSON, and so are two values on one line. Without a line feed but with
  // the write side shut, the request is incomplete; with the write side left open, the read times
  // out.
  EXPECT_EQ(reply_of(host().send_raw("\n")), framing("Invalid JSON"));
  EXPECT_EQ(reply_of(host().send_raw("{} {}\n")), framing("Invalid JSON"));
  EXPECT_EQ(reply_of(host().send_raw("{\"operation\":\"identity\"}")), framing("Incomplete request"));
  EXPECT_EQ(reply_of(host().send_raw("{\"oper", {}, /*shut_write=*/false)), framing("Request timeout"));
  // A slow sender is still read: the timeout bounds the gap between bytes.
  json slow = reply_of(host().send_raw("[]\n", 1200ms));
  // The [] sent with 1200 ms pauses is still read in full, and as a non-object it is dispatched
  // like 42 below.
  EXPECT_EQ(slow["error"], "Unsupported operation");
  // Anything after the line feed is ignored.
  json first = reply_of(host().send_raw("{\"operation\":\"identity\"}\n{\"operation\":\"capabilities\"}\n"));
  // Only the first line is answered, so the reply is the identity one.
  EXPECT_TRUE(first["data"].contains("host_uuid"));
  // A value that is not an object reaches the dispatcher and is logged.
  json number = reply_of(host().send_raw("42\n"));
  EXPECT_EQ(number["ok"], false);
  EXPECT_TRUE(number.contains("observed_at"));
  // Newest first, the dispatched requests are 42, identity, [] and the 4096-byte string. That
  // makes four entries; the observations request itself is not among them.
  json log = host().request({{"operation", "observations"}})["data"]["observations"];
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0]["operation"], "");  // the 42
  EXPECT_EQ(log[1]["operation"], "identity");
  // Framing faults never reach the log: only the four dispatched requests are there.
  EXPECT_EQ(log.size(), 4u) << log;
}

TEST_F(Spine, ReadOnlyModeNeedsExactlyOne) {
  // Only exactly "1" turns read-only mode on. "1 " with a trailing space and "true" leave create
  // allowed, while capabilities answers in every case.
  for (const char* value : {"1", "1 ", "true"}) {
    SCOPED_TRACE(value);
    host().set_env("ZANDREL_READ_ONLY", value);
    ASSERT_TRUE(host().start()) << host().stderr_text();
    json create = host().request({{"operation", "create"}});
    EXPECT_EQ(create["error"] == "Observation-only API: mutations disabled", std::string(value) == "1") << create;
    EXPECT_EQ(host().request({{"operation", "capabilities"}})["ok"], true);
    // The daemon is killed and waited for in each round, so the next start reads the new
    // environment value.
    host().kill();
    host().wait_exit();
  }
}

TEST_F(Spine, ObservationsListTheNewestTwenty) {
  ASSERT_TRUE(host().start()) << host().stderr_text();
  // This makes 25 dispatched requests. With ids counted from 1, the newest twenty run from 25 down
  // to 6, in that order.
  for (int i = 0; i < 25; ++i) host().request({{"operation", "capabilities"}, {"n", i}});
  json log = host().request({{"operation", "observations"}})["data"]["observations"];
  ASSERT_EQ(log.size(), 20u);
  EXPECT_EQ(log[0]["id"], 25);
  EXPECT_EQ(log[19]["id"], 6);
}

// The daemon's children, read from /proc.
std::string children_of(pid_t pid) {
  // Each thread of the daemon has its own children file under /proc/<pid>/task/<tid>, and their
  // first lines are joined. An empty result means no thread has a child, or that the task
  // directory could not be opened.
  std::string all;
  std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(task_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // Skips the . and .. entries.
      if (e->d_name[0] == '.') continue;
      std::ifstream f(task_dir + "/" + e->d_name + "/children");
      std::string part;
      std::getline(f, part);
      all += part;
    }
    ::closedir(d);
  }
  return all;
}

TEST_F(Spine, InventoryPassesPodmanThroughAndReportsItsFailures) {
  ASSERT_TRUE(host().start()) << host().stderr_text();
  // The image ID comes back empty if the import failed.
  const std::string image = host().import_image("localhost/inventory-test:1");
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(host().run_in_host({"/usr/bin/podman", "create", "--name", "listed", image}).code, 0);
  json listed = host().request({{"operation", "inventory"}});
  ASSERT_EQ(listed["ok"], true) << listed;
  EXPECT_EQ(listed["data"]["store"], "default rootful Podman");
  ASSERT_EQ(listed["data"]["containers"].size(), 1u);
  EXPECT_EQ(listed["data"]["containers"][0]["Names"], json::array({"listed"}));

  // nth(1) aims the hook at the next podman ps: it exits with 125 and that stderr. The error must
  // carry Podman's stderr unchanged, leading spaces and line feed included.
  host().sim().add_hook(Hook("podman", {"ps"}).nth(1).exit(125, "", "  Error: store locked\n"));
  json failed = host().request({{"operation", "inventory"}});
  EXPECT_EQ(failed["error"], "Podman failed:   Error: store locked\n");

  host().sim().clear_hooks();
  // Truncated JSON on stdout with exit status 0 surfaces as a parse error.
  host().sim().add_hook(Hook("podman", {"ps"}).nth(1).print("stdout", "[{\"Id\":").exit(0));
  EXPECT_NE(host().request({{"operation", "inventory"}})["error"].get<std::string>().find("parse error"),
            std::string::npos);

  // A listing beyond the 4 MiB kept is not accepted cut short. (Dropped chunks
  // can splice the kept bytes; the long final string makes any splice invalid.)
  host().sim().clear_hooks();
  // 2,200,000 copies of "1," make 4,400,000 bytes. With "[" and the 16,386-byte final string, the
  // listing is about 4.42 MB, past 4 MiB (4,194,304 bytes).
  host().sim().add_hook(Hook("podman", {"ps"})
                            .nth(1)
                            .print("stdout", "[")
                            .print("stdout", "1,", 2200000)
                            .print("stdout", "\"" + std::string(16384, 'y') + "\"]")
                            .exit(0));
  json oversized = host().request({{"operation", "inventory"}});
  // Only the first 300 characters are printed on failure, since a dump of this reply can be large.
  ASSERT_TRUE(oversized["error"].is_string()) << oversized.dump().substr(0, 300);
  EXPECT_NE(oversized["error"].get<std::string>().find("parse error"), std::string::npos);

  host().sim().clear_hooks();
  // ps hangs and ignores SIGTERM. The reply must be the timeout, after at least 14 seconds, and no
  // child of the daemon may be left afterwards.
  host().sim().add_hook(Hook("podman", {"ps"}).nth(1).hang(/*ignore_term=*/true));
  auto started = std::chrono::steady_clock::now();
  json hung = host().request({{"operation", "inventory"}});
  auto took = std::chrono::steady_clock::now() - started;
  // observed_at is taken from the reply itself, so all the other keys are compared exactly.
  EXPECT_EQ(hung, json({{"error", "Podman inventory timeout"}, {"ok", false}, {"observed_at", hung["observed_at"]}}));
  EXPECT_GE(took, 14s);
  EXPECT_EQ(children_of(host().daemon_pid()), "");
  // And the daemon goes on serving.
  EXPECT_EQ(host().request({{"operation", "inventory"}})["ok"], true);
}

TEST_F(Spine, ZandrelctlSendsOneRequestAndExitsByTheReply) {
  ASSERT_TRUE(host().start()) << host().stderr_text();
  // Runs zandrelctl against this daemon's socket. Stdin is null unless input is given, in which
  // case the input is piped in.
  auto ctl = [&](std::vector<std::string> args, std::string input = "") {
    Command cmd(ZANDRELCTL_PATH, std::move(args));
    cmd.set("ZANDREL_SOCKET", host().socket_path().string());
    cmd.stdin_mode = input.empty() ? Stdin::null : Stdin::pipe;
    RunLimits limits;
    limits.stdin_data = std::move(input);
    auto done = run(cmd, limits);
    EXPECT_TRUE(done.ok());
    return *done;
  };
  auto identity = ctl({"--compact", "identity"});
  EXPECT_EQ(identity.status.exit_code(), 0);
  // With --compact the output starts with the data object at position 0.
  EXPECT_EQ(identity.out.find("{\"data\":{\"host_uuid\":"), 0u) << identity.out;
  // A reply with ok false gives exit status 1. Without --compact the output is indented two
  // spaces.
  auto refused = ctl({"create", "operation_id=op-1", "observe_seconds=2", "universe_uuid=abc"});
  EXPECT_EQ(refused.status.exit_code(), 1);
  EXPECT_NE(refused.out.find("\n  \"ok\": false"), std::string::npos) << refused.out;  // pretty by default
  // "-" reads the request from stdin, while --json takes it as an argument. Both exit with 0 on a
  // successful reply.
  EXPECT_EQ(ctl({"-"}, "{\"operation\": \"capabilities\"}\n").status.exit_code(), 0);
  EXPECT_EQ(ctl({"--json", "{\"operation\":\"observations\"}"}).status.exit_code(), 0);
  // The typed values arrived as JSON: the request was logged as sent.
  auto db = db::Connection::open((host().state_dir() / "state.sqlite").string());
  ASSERT_TRUE(db.ok());
  // A logged create row shows that the key=value arguments were sent as a JSON request and
  // dispatched, even though the request was refused.
  auto stmt = db::Statement::prepare(*db, "SELECT operation FROM observations WHERE operation='create'");
  ASSERT_TRUE(stmt.ok());
  EXPECT_TRUE(*stmt->step());
}

}  // namespace
}  // namespace zandrel
