// Hooks: odd answers on the Nth matching call, hangs under timeout, changes of
// the world behind the caller's back, and the call log.
#include "selftest/selftest_support.h"

namespace zandrel::testhost::selftest {
namespace {

using nlohmann::json;

// Fixture giving each test a fresh host named "hooks" with the base image imported into it; image_
// keeps what the import returns, which one test prefixes with "sha256:" to name the image.
class Hooks : public ::testing::Test {
 protected:
  void SetUp() override {
    ZANDREL_REQUIRE_HOST();
    host_ = std::make_unique<Host>(named("hooks"));
    // If the host could not be set up, the test stops here and reports the host's own setup error.
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    image_ = host_->import_image("localhost/base:latest");
  }
  // Takes args by value, so putting the podman path in front never changes the caller's vector.
  Host::Run podman(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/podman");
    return host_->run_in_host(args);
  }
  std::unique_ptr<Host> host_;
  std::string image_;
};

TEST_F(Hooks, FireOnTheNthMatchingCallOnly) {
  // nth(2) counts only calls that match the hook. The images call below does not count, and the
  // hook fires on the second ps call alone, so the third ps gets the command's real empty list.
  host_->sim().add_hook(Hook("podman", {"ps"}).nth(2).exit(125, "", "Error: scripted\n"));
  auto first = podman({"ps", "--all", "--format", "json"});
  auto second = podman({"ps", "--all", "--format", "json"});
  auto other = podman({"images", "--all", "--format", "json"});
  auto third = podman({"ps", "--all", "--format", "json"});
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(second.code, 125);
  EXPECT_EQ(second.err, "Error: scripted\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(other.code, 0);
  EXPECT_EQ(third.code, 0);
  EXPECT_EQ(third.out, "[]\n");
}

TEST_F(Hooks, PrintRunAndDieCompose) {
  // print without exit adds its text before the command's own output: 500000 repeats of the
  // 10-byte text make 5,000,000 bytes, then the real "[]\n" adds 3.
  host_->sim().add_hook(Hook("podman", {"ps"}).print("stdout", "0123456789", 500000));
  auto big = podman({"ps", "--all", "--format", "json"});
  EXPECT_EQ(big.out.size(), 5'000'000u + 3u) << "5 MB of text, then the command's own output";
  EXPECT_EQ(big.out.substr(big.out.size() - 3), "[]\n");

  host_->sim().clear_hooks();
  // Ending the hook with exit(0) replaces the command, so the output is the printed text alone,
  // with no inspect document after it.
  host_->sim().add_hook(Hook("podman", {"container", "inspect"}).print("stdout", "{not json").exit(0));
  EXPECT_EQ(podman({"container", "inspect", "x"}).out, "{not json");

  host_->sim().add_hook(Hook("podman", {"info"}).die(SIGKILL));
  // The caller sees a signal death as 128 plus the signal number: 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ(podman({"info", "--format", "{{.Store.GraphRoot}}"}).code, 128 + SIGKILL);
}

TEST_F(Hooks, HangsEndAsTimeoutEndsThem) {
  // The first ps hangs but honours SIGTERM; the second ignores it, so only the KILL sent one
  // second after the TERM ends it.
  host_->sim().add_hook(Hook("podman", {"ps"}).nth(1).hang(false));
  host_->sim().add_hook(Hook("podman", {"ps"}).nth(2).hang(true));
  std::vector<std::string> bounded = {
      "/usr/bin/timeout", "--signal=TERM", "--kill-after=1", "1", "/usr/bin/podman", "ps", "--all", "--format", "json"};
  // timeout exits 124 when its TERM ends the command, and 128 + 9 = 137 when it had to send KILL.
  EXPECT_EQ(host_->run_in_host(bounded).code, 124) << "TERM honoured";
  EXPECT_EQ(host_->run_in_host(bounded).code, 137) << "TERM ignored, then KILL";
}

TEST_F(Hooks, ChangeTheWorldBehindTheCallersBack) {
  ASSERT_EQ(podman({"create", "--name", "c", "sha256:" + image_}).code, 0);
  // The second inspect finds the container started by someone else.
  host_->sim().add_hook(Hook("podman", {"container", "inspect"}).nth(2).podman({"start", "c"}));
  // inspect prints a JSON array with one document per container, so the state is read from element
  // 0.
  auto state = [&] {
    json docs = json::parse(podman({"container", "inspect", "c"}).out);
    return docs[0]["State"]["Status"].get<std::string>();
  };
  EXPECT_EQ(state(), "created");
  EXPECT_EQ(state(), "running");
  // The hook's own podman start leaves no entry in the call log, so counters see only what the
  // caller ran.
  EXPECT_EQ(host_->sim().count_calls({"start"}), 0u) << "world changes are not calls";
}

TEST_F(Hooks, WaitAndTouchSynchroniseWithTheTest) {
  // The hook touches "entered" and then blocks until the test signals "release". The call must
  // therefore run on its own thread, or the test would wait on itself.
  host_->sim().add_hook(Hook("podman", {"ps"}).touch("entered").wait("release"));
  std::thread caller([&] { podman({"ps", "--all", "--format", "json"}); });
  EXPECT_TRUE(host_->sim().wait_signal("entered", std::chrono::seconds(30)));
  // The call is logged as soon as it enters, before the hook lets it finish.
  EXPECT_EQ(host_->sim().count_calls({"ps"}), 1u);
  host_->sim().signal("release");
  // Joining only after the release; joining first would wait forever on the blocked call.
  caller.join();
}

TEST_F(Hooks, CallLogRecordsArgumentsEnvironmentAndStdin) {
  // Empties the log so it holds exactly the two calls below.
  host_->sim().clear_calls();
  host_->run_in_host({"/usr/bin/env", "TMPDIR=/tmp/x", "INVOCATION_ID=abc", "ZANDREL_RESTORE_OPERATION_ID=op",
                      "/usr/bin/podman", "ps", "--all", "--format", "json"});
  // "<&-" closes stdin before exec, so the log records "closed". The first call, started the plain
  // way, records "devnull".
  host_->run_in_host({"/bin/sh", "-c", "exec /usr/bin/podman --version <&-"});
  auto calls = host_->sim().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"], json::array({"ps", "--all", "--format", "json"}));
  EXPECT_EQ(calls[0]["env"]["TMPDIR"], "/tmp/x");
  EXPECT_EQ(calls[0]["env"]["INVOCATION_ID"], "abc");
  EXPECT_EQ(calls[0]["env"]["ZANDREL_RESTORE_OPERATION_ID"], "op");
  EXPECT_EQ(calls[0]["stdin"], "devnull");
  EXPECT_EQ(calls[1]["stdin"], "closed");
  // Each call's environment is recorded as that call had it; the second call was given no
  // INVOCATION_ID.
  EXPECT_FALSE(calls[1]["env"].contains("INVOCATION_ID"));
  // Both patterns count only the ps call: "*" matched its first word, and the --version call has
  // no "--all".
  EXPECT_EQ(host_->sim().count_calls({"ps", "--all"}), 1u);
  EXPECT_EQ(host_->sim().count_calls({"*", "--all"}), 1u);
}

// The bound a caller put on a tool is the parent's command line.
TEST_F(Hooks, CallLogRecordsTheBoundingCommand) {
  // Empties the log so the bounded images call is its only entry.
  host_->sim().clear_calls();
  const std::vector<std::string> bounded = {
      "/usr/bin/timeout", "--signal=TERM", "--kill-after=2", "10",  "/usr/bin/podman",
      "images",           "--all",         "--format",       "json"};
  ASSERT_EQ(host_->run_in_host(bounded).code, 0);
  auto calls = host_->sim().calls();
  ASSERT_EQ(calls.size(), 1u);
  // parent_args holds the whole timeout command line, so a test can read the bound off it: here a
  // TERM at 10 s and a KILL 2 s later.
  EXPECT_EQ(calls[0]["parent_args"], json(bounded));
}

}  // namespace
}  // namespace zandrel::testhost::selftest
