// systemd-run/systemctl scopes, df figures and the runtime kit.
#include <sys/wait.h>

#include <thread>

#include "common/control_files.h"
#include "selftest/selftest_support.h"

namespace zandrel::testhost::selftest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixture giving each test a fresh host named "tools"; no image is imported here.
class HostTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ZANDREL_REQUIRE_HOST();
    host_ = std::make_unique<Host>(named("tools"));
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
  }
  // "systemctl show --value" prints the value with a trailing newline, hence the "\n" in every
  // comparison. The exit code is checked with EXPECT so the helper can still return the text.
  std::string active_state(const std::string& unit) {
    auto r = host_->run_in_host({"/usr/bin/systemctl", "show", "--property=ActiveState", "--value", unit});
    EXPECT_EQ(r.code, 0);
    return r.out;
  }
  std::unique_ptr<Host> host_;
};

TEST_F(HostTools, ScopeRunsItsCommandAndReturnsItsStatus) {
  // --scope runs the command in the foreground, so its exit code 7 becomes systemd-run's. The last
  // line of /proc/self/cgroup is the cgroup v2 entry that names the scope.
  auto r = host_->run_in_host({"/usr/bin/systemd-run", "--scope", "--quiet", "--collect", "--unit=one.scope", "--",
                               "/bin/sh", "-c", "tail -n1 /proc/self/cgroup; exit 7"});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.out, "0::/system.slice/one.scope\n");
  // The manager collects the scope once its cgroup is empty, a moment after
  // the command's exit, as systemd does.
  EXPECT_TRUE(host_->wait_unit_gone("one.scope", std::chrono::seconds(10)));
  EXPECT_EQ(active_state("one.scope"), "inactive\n");
  // A unit that never existed also reads "inactive", so that state alone does not show whether a
  // scope was collected or never started.
  EXPECT_EQ(active_state("never-started.scope"), "inactive\n");
}

TEST_F(HostTools, ScopeIsActiveWhileItRunsAndCannotStartTwice) {
  // Holding ps inside the hook keeps the scope's command running, and so the scope active, while
  // the test checks it.
  host_->sim().add_hook(Hook("podman", {"ps"}).touch("entered").wait("release"));
  std::thread scoped([&] {
    host_->run_in_host({"/usr/bin/systemd-run", "--scope", "--quiet", "--collect", "--unit=busy.scope", "--",
                        "/usr/bin/podman", "ps", "--all", "--format", "json"});
  });
  ASSERT_TRUE(host_->sim().wait_signal("entered", std::chrono::seconds(30)));
  EXPECT_EQ(active_state("busy.scope"), "active\n");
  // Same unit name as the scope that is still active, so this start must fail.
  auto second = host_->run_in_host({"/usr/bin/systemd-run", "--scope", "--quiet", "--collect", "--unit=busy.scope",
                                    "--", "/usr/bin/podman", "--version"});
  EXPECT_NE(second.code, 0);
  // The failed start never executed its command, so no --version call reached the log.
  EXPECT_EQ(host_->sim().count_calls({"--version"}), 0u) << "the second start must not run its command";
  // Releasing the held ps lets the first scope end, after which --collect removes it.
  host_->sim().signal("release");
  scoped.join();
  EXPECT_TRUE(host_->wait_unit_gone("busy.scope", std::chrono::seconds(10)));
  EXPECT_EQ(active_state("busy.scope"), "inactive\n");
}

TEST_F(HostTools, StoppingAScopeEndsItsCommandButNotTheContainer) {
  std::string image = host_->import_image("localhost/base:latest");
  ASSERT_EQ(host_->run_in_host({"/usr/bin/podman", "create", "--name", "c", image}).code, 0);
  // The scoped command starts the container, then hangs like a stuck restore
  // that ignores SIGTERM; the stop's SIGKILL comes after a short timeout.
  host_->sim().set_config("unit_stop_timeout_ms", 300);
  // run() lets the real start go ahead, so the container is running before the hook touches
  // "started" and hangs ignoring SIGTERM.
  host_->sim().add_hook(Hook("podman", {"start"}).run().touch("started").hang(true));
  // Declared outside the thread so the scoped command's result can be read after the join.
  Host::Run result;
  std::thread scoped([&] {
    result = host_->run_in_host({"/usr/bin/systemd-run", "--scope", "--quiet", "--collect",
                                 "--unit=zandrel-restore-op.scope", "--", "/usr/bin/podman", "start", "c"});
  });
  ASSERT_TRUE(host_->sim().wait_signal("started", std::chrono::seconds(30)));
  EXPECT_EQ(active_state("zandrel-restore-op.scope"), "active\n");
  // timeout bounds the stop itself at 30 s, so a stop that never returns cannot hang the test.
  auto stop = host_->run_in_host(
      {"/usr/bin/timeout", "--signal=KILL", "30", "/usr/bin/systemctl", "stop", "zandrel-restore-op.scope"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  scoped.join();
  // 128 + 9 = 137: the hung command ignored the TERM, so only the KILL after 300 ms ended it.
  EXPECT_EQ(result.code, 128 + SIGKILL) << "the scoped command ends by the stop";
  EXPECT_EQ(active_state("zandrel-restore-op.scope"), "inactive\n");
  // The scope's cgroup directory is gone once the stop completes.
  EXPECT_FALSE(fs::exists(host_->unit_cgroup("zandrel-restore-op.scope")));
  auto record = host_->sim().container("c");
  // The container was started by the scoped command but outlives the stop, because its processes
  // are in their own libpod scope.
  EXPECT_EQ((*record)["status"], "running");
  EXPECT_TRUE(alive((*record)["pid"])) << "the container lives in its libpod scope";
}

// systemctl stop sends SIGTERM first and SIGKILL only after the stop timeout;
// a unit that had to be killed has failed, and without --collect it lingers
// (and keeps its name); a unit that already ended is no longer loaded.
TEST_F(HostTools, StopTermsThenKillsAndAKilledUnitFails) {
  host_->sim().set_config("unit_stop_timeout_ms", 300);
  // One stop scenario: whether the command ignores SIGTERM, whether --collect is passed, and the
  // command's exit code and the unit's state that follow.
  struct Case {
    std::string unit;
    bool ignore_term, collect;
    int result;         // the scoped command's
    std::string after;  // ActiveState once stopped
  } cases[] = {
      {"honours.scope", false, false, 128 + SIGTERM, "inactive\n"},
      {"collected.scope", true, true, 128 + SIGKILL, "inactive\n"},
      {"lingers.scope", true, false, 128 + SIGKILL, "failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    // Drops the previous case's hook so only this case's ps hangs.
    host_->sim().clear_hooks();
    // The unit name doubles as the signal name, so each case waits on its own "entered" mark.
    host_->sim().add_hook(Hook("podman", {"ps"}).touch(c.unit).hang(c.ignore_term));
    std::vector<std::string> argv = {"/usr/bin/systemd-run", "--scope", "--quiet", "--unit=" + c.unit};
    if (c.collect) argv.push_back("--collect");
    // The scoped command goes after "--" so systemd-run parses none of its words.
    for (const char* a : {"--", "/usr/bin/podman", "ps"}) argv.push_back(a);
    Host::Run result;
    // argv and result are captured by reference; the join below, inside the same iteration, keeps
    // both alive for the thread.
    std::thread scoped([&] { result = host_->run_in_host(argv); });
    ASSERT_TRUE(host_->sim().wait_signal(c.unit, std::chrono::seconds(30)));
    EXPECT_EQ(host_->run_in_host({"/usr/bin/systemctl", "stop", c.unit}).code, 0);
    scoped.join();
    // 128 + 15 = 143 when the TERM ended the command; 137 when the KILL had to.
    EXPECT_EQ(result.code, c.result);
    EXPECT_EQ(active_state(c.unit), c.after);
  }
  // lingers.scope was killed without --collect, so it stays loaded as failed and its name cannot
  // be reused.
  auto again =
      host_->run_in_host({"/usr/bin/systemd-run", "--scope", "--quiet", "--unit=lingers.scope", "--", "/bin/true"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err,
            "Failed to start transient scope unit: Unit lingers.scope was already loaded or has a "
            "fragment file.\n");
  // Stopping a failed unit succeeds, but the unit stays failed.
  EXPECT_EQ(host_->run_in_host({"/usr/bin/systemctl", "stop", "lingers.scope"}).code, 0) << "a failed unit stops";
  EXPECT_EQ(active_state("lingers.scope"), "failed\n");

  // A unit whose command has already ended and that was collected is no longer loaded, so stopping
  // it exits 5 with this message.
  ASSERT_EQ(host_
                ->run_in_host({"/usr/bin/systemd-run", "--scope", "--quiet", "--collect", "--unit=ended.scope", "--",
                               "/bin/true"})
                .code,
            0);
  ASSERT_TRUE(host_->wait_unit_gone("ended.scope", std::chrono::seconds(10)));
  auto ended = host_->run_in_host({"/usr/bin/systemctl", "stop", "ended.scope"});
  EXPECT_EQ(ended.code, 5);
  EXPECT_EQ(ended.err, "Failed to stop ended.scope: Unit ended.scope not loaded.\n");
}

TEST_F(HostTools, UnitNamesAreMangledAsSystemdMangles) {
  // 256 characters, more than systemd-run will accept as a unit name.
  const std::string too_long(256, 'a');
  // cgroup is the command's cgroup line, or empty when the start fails and the command never runs;
  // err is systemd-run's stderr.
  struct Case {
    std::string unit;
    int code;
    std::string cgroup;  // the command's, or empty
    std::string err;
  } cases[] = {
      {"plain", 0, "0::/system.slice/plain.scope\n", "Running scope as unit: plain.scope\n"},
      {"zandrel-restore-op.scope", 0, "0::/system.slice/zandrel-restore-op.scope\n",
       "Running scope as unit: zandrel-restore-op.scope\n"},
      {"a/b", 0, "0::/system.slice/a-b.scope\n",
       "Invalid unit name \"a/b\" escaped as \"a-b\" (maybe you should use systemd-escape?).\n"
       "Running scope as unit: a-b.scope\n"},
      {"x y", 0, "0::/system.slice/x\\x20y.scope\n",
       "Invalid unit name \"x y\" escaped as \"x\\x20y\" (maybe you should use systemd-escape?).\n"
       "Running scope as unit: x\\x20y.scope\n"},
      {"other.service", 1, "",
       "Failed to start transient scope unit: Cannot set property PIDs, or unknown property.\n"},
      {too_long, 1, "", "Failed to mangle scope name: Invalid argument\n"},
  };
  for (const auto& c : cases) {
    // Only the first 20 characters go in the trace, to keep the 256-character name out of the
    // messages.
    SCOPED_TRACE(c.unit.substr(0, 20));
    // No --quiet here, so stderr carries the "Running scope as unit" line and any escaping
    // warning. A name without a suffix gets ".scope", "/" becomes "-", and a space becomes "\x20".
    auto r = host_->run_in_host({"/usr/bin/systemd-run", "--scope", "--collect", "--unit=" + c.unit, "--", "/bin/sh",
                                 "-c", "tail -n1 /proc/self/cgroup"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.cgroup);
    EXPECT_EQ(r.err, c.err);
  }
}

// systemd-run gives the scoped command the scope's invocation ID; the
// daemon's `env -u INVOCATION_ID` is what keeps it from Podman.
TEST_F(HostTools, ScopedCommandsGetAnInvocationId) {
  auto given = host_->run_in_host({"/usr/bin/systemd-run", "--scope", "--quiet", "--collect", "--unit=i.scope", "--",
                                   "/bin/sh", "-c", "echo $INVOCATION_ID"});
  // An invocation ID is 32 hexadecimal characters; with echo's newline that makes 33.
  EXPECT_EQ(given.out.size(), 33u) << given.out;
  // env -u removes the variable before the shell starts; ${INVOCATION_ID:-none} then prints
  // "none".
  auto removed =
      host_->run_in_host({"/usr/bin/systemd-run", "--scope", "--quiet", "--collect", "--unit=j.scope", "--",
                          "/usr/bin/env", "-u", "INVOCATION_ID", "/bin/sh", "-c", "echo ${INVOCATION_ID:-none}"});
  EXPECT_EQ(removed.out, "none\n");
}

// Chosen figures in the block size df is asked for; the graph root's less
// what restores consume there (see Restore.*).
TEST_F(HostTools, DfAnswersChosenFiguresAndFallsBackToTheRealDf) {
  // Figures are in bytes and are keyed by path. A "fail" entry gives the exit code and stderr; a
  // "stdout" entry is printed as it stands.
  host_->sim().set_config(
      "df", json::array({
                {{"path", "/var/lib/containers/storage"}, {"avail", 5000}, {"size", 90000}},
                {{"path", "/data"}, {"avail", 3 * 1048576 + 1}, {"size", 8 * 1048576}},
                {{"path", "/broken"}, {"fail", {{"code", 1}, {"stderr", "df: /broken: No such file or directory\n"}}}},
                {{"path", "/odd"}, {"stdout", "Avail\n-1\n"}},
            }));
  // Prepends the df path, as the podman helper does for Podman.
  auto df = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/df");
    return host_->run_in_host(args);
  };
  // df arguments and the exact stdout expected.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-B1", "--output=avail", "/var/lib/containers/storage"}, "Avail\n 5000\n"},
      {{"-B1", "--output=avail", "--", "/var/lib/containers/storage/x"}, "Avail\n 5000\n"},
      {{"-B1", "--output=size,avail", "--", "/var/lib/containers/storage"}, "1B-blocks Avail\n    90000  5000\n"},
      {{"--output=size,avail", "/data"}, "1K-blocks Avail\n     8192  3073\n"},
      {{"-B1M", "--output=size,avail", "/data"}, "1M-blocks Avail\n        8     4\n"},
      {{"-B", "4096", "--output=avail", "/data"}, "Avail\n  769\n"},
      {{"--block-size=1000", "--output=size,avail", "/data"}, "1kB-blocks Avail\n      8389  3146\n"},
      {{"-BK", "--output=avail", "/data"}, "Avail\n3073K\n"},
      {{"-B1", "--output=avail", "/odd"}, "Avail\n-1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto r = df(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // storage-other is not under storage, so the configured figures must not answer for it.
  EXPECT_NE(df({"-B1", "--output=avail", "/var/lib/containers/storage-other"}).out, "Avail\n 5000\n")
      << "a prefix that is not a whole component does not match";
  // A block size df cannot parse fails with code 1 and df's own message.
  auto invalid = df({"-Bx", "--output=avail", "/data"});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_EQ(invalid.err, "df: invalid -B argument 'x'\n");
  auto broken = df({"-B1", "--output=avail", "/broken"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err, "df: /broken: No such file or directory\n");
  // /tmp has no entry, so the real df answers; only its header is checked, since its figures
  // depend on the machine.
  auto real = df({"-B1", "--output=avail", "/tmp"});
  EXPECT_EQ(real.code, 0);
  EXPECT_NE(real.out.find("Avail\n"), std::string::npos) << real.out;
}

// Each kit file's SHA-256 must equal the digest passed in at build time.
TEST_F(HostTools, RuntimeKitHasTheCommittedDigestsAndAnswers) {
  struct File {
    std::string path, expected;
  } files[] = {{"/usr/lib/zandrel-vzcriu/criu", ZANDREL_TEST_KIT_CRIU_SHA256},
               {"/usr/bin/zandrel-vzcriu", ZANDREL_TEST_KIT_WRAPPER_SHA256},
               {"/opt/zandrel-vzcriu-kit/bin/criu", ZANDREL_TEST_KIT_KIT_CRIU_SHA256}};
  for (const auto& f : files) {
    auto sum = host_->run_in_host({"/usr/bin/sha256sum", "--", f.path});
    // sha256sum prints the 64 hexadecimal digits of the digest first, then the file name.
    EXPECT_EQ(sum.out.substr(0, 64), f.expected) << f.path << ": update kit/digests.cmake";
  }
  auto version = host_->run_in_host({"/opt/zandrel-vzcriu-kit/bin/criu", "--version"});
  EXPECT_EQ(version.code, 0);
  // With no kit configuration, the kit's criu reports a version containing this text, and its
  // check exits 0.
  EXPECT_NE(version.out.find("v3.15.5.3"), std::string::npos);
  EXPECT_EQ(host_->run_in_host({"/opt/zandrel-vzcriu-kit/bin/criu", "check"}).code, 0);

  // The "kit" configuration changes the check's exit code and the version text for later calls.
  host_->sim().set_config("kit", {{"check_code", 1}, {"version_text", "Version: 3.17\n"}});
  EXPECT_EQ(host_->run_in_host({"/opt/zandrel-vzcriu-kit/bin/criu", "check"}).code, 1);
  EXPECT_EQ(host_->run_in_host({"/opt/zandrel-vzcriu-kit/bin/criu", "--version"}).out, "Version: 3.17\n");
  // Counts calls logged for "kit-criu" whose arguments match "check": the one before the
  // configuration and the one after.
  EXPECT_EQ(host_->sim().count_calls({"check"}, "kit-criu"), 2u);

  // Another digest for one file, as a mismatch test needs.
  sim::overwrite_in_place(host_->kit_file("zandrel-vzcriu"), "#!/bin/sh\nexit 0\n");
  auto changed = host_->run_in_host({"/usr/bin/sha256sum", "--", "/usr/bin/zandrel-vzcriu"});
  // The rewritten wrapper no longer has the committed digest.
  EXPECT_NE(changed.out.substr(0, 64), ZANDREL_TEST_KIT_WRAPPER_SHA256);
}

}  // namespace
}  // namespace zandrel::testhost::selftest
