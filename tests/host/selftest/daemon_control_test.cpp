// Starting, killing and restarting a daemon inside a host, with a stand-in
// daemon so the fixture is proven on its own.
#include <fstream>

#include "common/control_files.h"
#include "fixture/sync_kill.h"
#include "fixture/transport.h"
#include "selftest/selftest_support.h"

namespace zandrel::testhost::selftest {
namespace {

using nlohmann::json;

TEST(DaemonControl, StartsInsideTheHostAndAnswersRequests) {
  ZANDREL_REQUIRE_HOST();
  Host host(standin_options("start"));
  ASSERT_TRUE(host.ok()) << host.setup_error();
  // Set before start, so the daemon process inherits it alongside ZANDREL_STATE_DIR.
  host.set_env("ZANDREL_READ_ONLY", "1");
  ASSERT_TRUE(host.start()) << host.stderr_text();
  EXPECT_EQ(host.stderr_text(), "Zandrel local API ready: " + host.socket_path().string() + "\n");

  json env = host.request({{"argv", {"/bin/sh", "-c", "echo $ZANDREL_STATE_DIR $ZANDREL_READ_ONLY"}}});
  EXPECT_EQ(env["out"], host.state_dir().string() + " 1\n");
  json id = host.request({{"read", "/etc/machine-id"}});
  // The daemon reads the same file content that run_in_host does, so both see one filesystem.
  EXPECT_EQ(id["text"], host.run_in_host({"/bin/cat", "/etc/machine-id"}).out);
  EXPECT_EQ(host.send_raw("not json\n"), "{\"error\":\"Invalid JSON\",\"ok\":false}\n");

  // The daemon then exits with code 3, and wait_exit reports that as a normal exit.
  host.request({{"exit", 3}});
  Host::Exit exit = host.wait_exit();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 3);
}

TEST(DaemonControl, StartReportsADaemonThatExitsBeforeItIsReady) {
  ZANDREL_REQUIRE_HOST();
  HostOptions options = standin_options("early");
  // /bin/false exits with 1 before printing the readiness line. start() returns false, and
  // wait_exit still reports code 1.
  options.daemon = "/bin/false";
  Host host(options);
  ASSERT_TRUE(host.ok()) << host.setup_error();
  EXPECT_FALSE(host.start());
  Host::Exit exit = host.wait_exit();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 1);
}

// The first tracer, created with 0, only records the fsyncs. The second, created with 2, lets the
// first fsync through and kills the daemon at the second.
TEST(DaemonControl, KilledAtAChosenDurableWrite) {
  ZANDREL_REQUIRE_HOST();
  Host host(standin_options("sync-kill"));
  ASSERT_TRUE(host.ok()) << host.setup_error();
  ASSERT_TRUE(host.start()) << host.stderr_text();
  const std::string a = (host.state_dir() / "a").string(), b = (host.state_dir() / "b").string();
  const std::filesystem::path log = host.root() / "syncs";
  {
    // Kept inside its own block so the tracer detaches at the block's end, before the third
    // append.
    SyncKill record(host.daemon_pid(), 0, log);
    ASSERT_TRUE(record.attached());
    EXPECT_EQ(host.request({{"append", a}, {"text", "1"}})["synced"], true);
    EXPECT_EQ(host.request({{"append", b}, {"text", "2"}})["synced"], true);
    EXPECT_EQ(record.seen(), (std::vector<std::string>{"fsync " + a, "fsync " + b}));
  }
  // Untraced again: the daemon goes on.
  EXPECT_EQ(host.request({{"append", a}, {"text", "3"}})["synced"], true);

  SyncKill kill(host.daemon_pid(), 2, log);
  ASSERT_TRUE(kill.attached());
  EXPECT_EQ(host.request({{"append", a}, {"text", "4"}})["synced"], true);
  // The daemon is killed before it can answer, so the fixture reports an error instead of a reply.
  EXPECT_TRUE(host.request({{"append", b}, {"text", "5"}}).contains("fixture_error"));
  Host::Exit exit = host.wait_exit();
  EXPECT_FALSE(exit.exited);
  EXPECT_EQ(exit.signal, SIGKILL);
  // What it wrote before the sync is there; the sync itself never ran.
  EXPECT_EQ(sim::read_text(b).value_or(""), "25");
  EXPECT_EQ(kill.seen(), (std::vector<std::string>{"fsync " + a, "fsync " + b}));
}

TEST(DaemonControl, KilledAtAChosenInvocationAndRestarted) {
  ZANDREL_REQUIRE_HOST();
  Host host(standin_options("crash"));
  ASSERT_TRUE(host.ok()) << host.setup_error();
  std::string image = host.import_image("localhost/base:latest");
  ASSERT_EQ(host.run_in_host({"/usr/bin/podman", "create", "--name", "c", image}).code, 0);
  ASSERT_TRUE(host.start()) << host.stderr_text();
  int first_pid = host.daemon_pid();

  // The daemon dies during its second `start`, before Podman acts; the command
  // itself still runs to its end, as a real Podman would after its caller died.
  host.sim().add_hook(Hook("podman", {"start"}).nth(2).kill_daemon().run());
  json first = host.request({{"argv", {"/usr/bin/podman", "start", "c"}}});
  EXPECT_EQ(first["code"], 0);
  // The container is stopped outside the daemon, so the second start has work to do. podman stop
  // is not counted as a start.
  ASSERT_EQ(host.run_in_host({"/usr/bin/podman", "stop", "--time", "0", "c"}).code, 0);
  // An empty reply means the daemon died before it could answer.
  EXPECT_EQ(host.send_raw(json({{"argv", {"/usr/bin/podman", "start", "c"}}}).dump() + "\n"), "");

  Host::Exit exit = host.wait_exit();
  EXPECT_FALSE(exit.exited);
  EXPECT_EQ(exit.signal, SIGKILL);
  // The container is running even though the daemon was killed, because the second start
  // completed.
  EXPECT_EQ(host.sim().container("c").value()["status"], "running") << "the command outlived its caller";

  // A restart finds the same store and namespace.
  ASSERT_TRUE(host.start()) << host.stderr_text();
  EXPECT_NE(host.daemon_pid(), first_pid);
  json ps = host.request({{"argv", {"/usr/bin/podman", "ps", "--all", "--format", "json"}}});
  // The restarted daemon sees the container started before the crash, so the store survived the
  // restart.
  EXPECT_EQ(json::parse(ps["out"].get<std::string>())[0]["State"], "running");
}

TEST(DaemonControl, TransportCopiesTheOutboxIntoTheOtherInbox) {
  ZANDREL_REQUIRE_HOST();
  Host source(standin_options("source"));
  Host destination(standin_options("destination"));
  ASSERT_TRUE(source.ok() && destination.ok());
  auto outbox = source.state_dir() / "outbox" / "auth";
  std::filesystem::create_directories(outbox);
  sim::overwrite_in_place(outbox / "checkpoint.tar.zst", "archive");
  sim::overwrite_in_place(outbox / "handoff.json", "{}\n");
  // The partial-write file is left behind: the checks below confirm it never reaches the inbox.
  sim::overwrite_in_place(outbox / "manifest.json.partial-write", "half");

  EXPECT_EQ(transport(source, destination, "auth"), "");
  auto inbox = destination.state_dir() / "inbox" / "auth";
  EXPECT_EQ(sim::read_text(inbox / "checkpoint.tar.zst").value_or(""), "archive");
  EXPECT_EQ(sim::read_text(inbox / "handoff.json").value_or(""), "{}\n");
  EXPECT_FALSE(std::filesystem::exists(inbox / "manifest.json.partial-write"));
  // Masking with perms::all keeps only the mode bits. The inbox must be 0700 (owner_all) and
  // nothing more.
  EXPECT_EQ(std::filesystem::status(inbox).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // An outbox that does not exist makes transport return a non-empty error text.
  EXPECT_NE(transport(destination, source, "missing"), "");
}

}  // namespace
}  // namespace zandrel::testhost::selftest

namespace zandrel::testhost::selftest {
namespace {

// The same with the real daemon, when it is built with the tests.
TEST(DaemonControl, RealDaemonKilledAtAChosenInvocationAndRestarted) {
  ZANDREL_REQUIRE_HOST();
  Host host(named("realdaemon"));
  ASSERT_TRUE(host.ok()) << host.setup_error();
  // Exit code 127 is the shell's "command not found" status and is taken to mean the daemon is not
  // built, so the test is skipped. Any other failure is reported.
  if (!host.start()) {
    if (host.wait_exit().code == 127) GTEST_SKIP() << "the daemon is not built with these tests";
    FAIL() << host.stderr_text();
  }
  json identity = host.request({{"operation", "identity"}});
  // The first ps runs normally. The second kills the daemon and still exits 0 with "[]\n".
  host.sim().add_hook(Hook("podman", {"ps"}).nth(2).kill_daemon().exit(0, "[]\n"));
  EXPECT_EQ(host.request({{"operation", "inventory"}})["ok"], true);
  // This second inventory triggers the hook's ps, so the daemon dies and the reply is empty.
  EXPECT_EQ(host.send_raw(json({{"operation", "inventory"}}).dump() + "\n"), "");
  Host::Exit exit = host.wait_exit();
  EXPECT_FALSE(exit.exited);
  EXPECT_EQ(exit.signal, SIGKILL);

  ASSERT_TRUE(host.start()) << host.stderr_text();
  // Checking for a string first keeps a null host_uuid from making the equality below pass
  // trivially.
  ASSERT_TRUE(identity["data"]["host_uuid"].is_string()) << identity;
  EXPECT_EQ(host.request({{"operation", "identity"}})["data"]["host_uuid"], identity["data"]["host_uuid"])
      << "the same state, the same host";
  // Each inventory ran exactly one such ps, and neither the restart nor the identity requests ran
  // another.
  EXPECT_EQ(host.sim().count_calls({"ps", "--all", "--format", "json"}), 2u);
}

}  // namespace
}  // namespace zandrel::testhost::selftest
