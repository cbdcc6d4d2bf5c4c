#include "common/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

namespace zandrel {
namespace {

Completed run_sh(const std::string& script, const RunLimits& limits = {}, Stdin in = Stdin::null) {
  Command cmd("/bin/sh", {"-c", script});
  cmd.stdin_mode = in;
  auto r = run(cmd, limits);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : Completed{};
}

TEST(Run, DrainsBothStreamsWithoutStalling) {
  // Each stream far beyond a pipe's buffer, interleaved.
  auto done =
      run_sh("i=0; while [ $i -lt 40 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; i=$((i+1)); done");
  EXPECT_TRUE(done.status.success());
  EXPECT_EQ(done.out.size(), 40u * 65536);
  EXPECT_EQ(done.err.size(), 40u * 65536);
}

TEST(Run, KeepsExitCodesAndSignalsApart) {
  auto exited = run_sh("exit 3");
  EXPECT_EQ(exited.status.exit_code(), 3);
  EXPECT_EQ(exited.status.describe(), "exit status: 3");
  auto killed = run_sh("kill -9 $$");
  EXPECT_EQ(killed.status.exit_code(), std::nullopt);
  EXPECT_EQ(killed.status.signal(), SIGKILL);
  EXPECT_EQ(killed.status.describe(), "signal: 9 (SIGKILL)");
  EXPECT_FALSE(killed.status.success());
}

TEST(Run, EditsTheEnvironmentAndStartsWithDefaultSignals) {
  ::setenv("ZANDREL_TEST_DROP", "x", 1);
  ::signal(SIGPIPE, SIG_IGN);
  Command cmd("/bin/sh",
              {"-c", "echo \"${ZANDREL_TEST_DROP-unset} $ZANDREL_TEST_SET\"; grep SigIgn /proc/self/status"});
  cmd.unset("ZANDREL_TEST_DROP").set("ZANDREL_TEST_SET", "y");
  auto done = run(cmd);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->out.substr(0, done->out.find('\n')), "unset y");
  // The daemon ignores SIGPIPE; its children must not inherit that.
  auto at = done->out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  auto ignored = std::stoull(done->out.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << done->out;
}

TEST(Run, FeedsStandardInputWhileReading) {
  RunLimits limits;
  limits.stdin_data = std::string(1 << 20, 'z');
  auto done = run_sh("cat", limits, Stdin::pipe);
  EXPECT_EQ(done.out, limits.stdin_data);
  // A child that never reads its input is not an error of the runner.
  auto closed = run_sh("exec 0<&-; echo done", limits, Stdin::pipe);
  EXPECT_EQ(closed.out, "done\n");
}

TEST(Run, KillsAtTheDeadlineAndAtTheOutputLimit) {
  RunLimits limits;
  limits.deadline = std::chrono::milliseconds(200);
  auto slow = run_sh("sleep 30", limits);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.status.signal(), SIGKILL);
  // A child that closed its output pipes is still bounded by the deadline.
  auto quiet = run_sh("exec >&- 2>&-; sleep 30", limits);
  EXPECT_TRUE(quiet.timed_out);
  EXPECT_EQ(quiet.status.signal(), SIGKILL);

  Command cmd("/bin/sh", {"-c", "head -c 10000000 /dev/zero; sleep 30"});
  cmd.own_process_group = true;  // the whole group ends, not just the shell
  RunLimits cap;
  cap.stdout_keep = 1000;
  cap.stdout_kill_at = 100000;
  auto capped = run(cmd, cap);
  ASSERT_TRUE(capped.ok());
  EXPECT_TRUE(capped->output_limit_reached);
  EXPECT_EQ(capped->out.size(), 1000u);
  EXPECT_GE(capped->out_total, 100000u);
}

TEST(Spawn, RefusesAnArgumentOrEnvironmentEntryHoldingANul) {
  // A C string ends at its NUL: the program would see another argument than
  // the one asked for. Nothing is started.
  const std::string cut("a\0rm", 4);
  Command in_argument("/bin/echo", {cut});
  Command in_environment("/bin/echo");
  in_environment.set("ZANDREL_TEST_VALUE", cut);
  for (const Command* cmd : {&in_argument, &in_environment}) {
    auto r = spawn(*cmd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              "An argument or environment entry for /bin/echo contains a NUL character; nothing was started");
  }
}

TEST(Spawn, ReportsAProgramThatCannotStart) {
  // The operating system's own words, as each caller reports them.
  auto r = spawn(Command("/nonexistent/program"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zandrel
