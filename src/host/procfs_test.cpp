// Reading processes out of /proc: the parsers on literal texts, and the
// readers on this test's own process.
#include "host/procfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

namespace zandrel::host {
namespace {

TEST(ProcStat, StartTicksAreTheTwentiethFieldAfterTheLastParenthesis) {
  // A command name may itself hold ") " and spaces.
  // Field 22 of the file: the 20th after the parenthesis (the state is the first).
  const std::string rest = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 123456 20 21";
  EXPECT_EQ(stat_start_ticks("42 (sleep)" + rest), 123456u);
  EXPECT_EQ(stat_start_ticks("42 (odd) name) (x)" + rest), 123456u);
  EXPECT_EQ(stat_start_ticks("42 (sleep) S 1 2"), std::nullopt);
  EXPECT_EQ(stat_start_ticks("no parenthesis" + rest), std::nullopt);
  EXPECT_EQ(stat_start_ticks("42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5 20"), std::nullopt);
}

TEST(ProcStat, TheStartIsFlooredOnceWithSubSecondPrecision) {
  struct Case {
    std::uint64_t ticks;
    long double boot;
    std::optional<std::uint64_t> want;
  } cases[] = {
      // Boot at 1000.7 and a start 0.5 s later is 1001.2: second 1001. Flooring
      // the boot time and the ticks apart would say 1000.
      {50, 1000.7L, 1001}, {0, 1000.7L, 1000},         {30, 1000.7L, 1001},
      {29, 1000.7L, 1000}, {100, -5.0L, std::nullopt},  // before 1970
  };
  for (const auto& c : cases) EXPECT_EQ(epoch_of_ticks(c.ticks, c.boot, 100), c.want) << c.ticks;
  EXPECT_EQ(epoch_of_ticks(1, 1.0L, 0), std::nullopt);
}

TEST(ProcReaders, ReadThisProcess) {
  const auto started = start_epoch(::getpid());
  ASSERT_TRUE(started.has_value());
  EXPECT_LE(*started, static_cast<std::uint64_t>(std::time(nullptr)));
  EXPECT_EQ(start_epoch(::getpid()), started);  // stable from one reading to the next
  ASSERT_TRUE(cmdline(::getpid()).has_value());
  EXPECT_NE(cmdline(::getpid())->find("zandrel_unit_tests"), std::string::npos);
  EXPECT_TRUE(live_cgroup(::getpid()).has_value());
  EXPECT_NE(maps_text(::getpid()).find("/libc.so.6"), std::string::npos);
  ::setenv("ZANDREL_PROCFS_TEST", "present", 1);  // not in /proc/self/environ: it shows the start
  EXPECT_EQ(environment_has(::getpid(), "ZANDREL_PROCFS_TEST", "present").value(), false);
  EXPECT_EQ(command_has_pair(::getpid(), "-x", "--xx", "y").value(), false);

  const pid_t gone = 2147483646;
  EXPECT_EQ(start_epoch(gone), std::nullopt);
  EXPECT_EQ(cmdline(gone), std::nullopt);
  EXPECT_EQ(maps_text(gone), "");
  EXPECT_EQ(environment_has(gone, "A", "b").error().message,
            "cannot read /proc/2147483646/environ: No such file or directory (os error 2)");
  EXPECT_EQ(command_has_pair(gone, "-c", "--cid", "x").error().message,
            "cannot read /proc/2147483646/cmdline: No such file or directory (os error 2)");
}

TEST(ProcReaders, EntriesAndPairsMatchExactly) {
  using namespace std::string_literals;
  const std::string env = "A=1\0ZANDREL_RESTORE_OPERATION_ID=op-1\0B=\0"s;
  EXPECT_TRUE(entries_hold(env, "ZANDREL_RESTORE_OPERATION_ID=op-1"));
  EXPECT_TRUE(entries_hold(env, "B="));
  EXPECT_FALSE(entries_hold(env, "ZANDREL_RESTORE_OPERATION_ID=op"));
  EXPECT_FALSE(entries_hold(env, "A=1\0Z"s));

  struct Case {
    std::string args;
    bool want;
  } cases[] = {
      {"/usr/bin/conmon\0-c\0abc\0-n\0name\0"s, true},
      {"/usr/bin/conmon\0--cid\0abc\0"s, true},
      {"/usr/bin/conmon\0--cid=abc\0"s, true},
      {"/usr/bin/conmon\0-c=abc\0"s, false},  // only the long form joins with "="
      {"/usr/bin/conmon\0-c\0abcd\0"s, false},
      {"/usr/bin/conmon\0-c\0"s, false},
      {"/usr/bin/conmon\0abc\0-c\0"s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(arguments_hold_pair(c.args, "-c", "--cid", "abc"), c.want) << c.args;
}

}  // namespace
}  // namespace zandrel::host
