// The bounded archive commands end everything they started: the output
// bound kills the whole process group, and a hung command under its time
// bound leaves nothing behind.
#include "host/archive_tools.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <dirent.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace zandrel::host {
namespace {

// Whether any process of the group still runs. An orphan killed with its
// group stays a zombie until whoever inherited it reaps it: that is not a
// process left running.
bool group_alive(pid_t group) {
  DIR* proc = ::opendir("/proc");
  bool alive = false;
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    pid_t parent = 0, pgid = 0;
    fields >> state >> parent >> pgid;
    if (pgid == group && state != "Z" && state != "X") alive = true;
  }
  if (proc) ::closedir(proc);
  return alive;
}

pid_t read_pid(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(BoundedOutput, TheOutputBoundEndsTheWholeGroup) {
  const std::string pidfile = ::testing::TempDir() + "bounded-output-group";
  // A shell that started another process, as tar starts zstd, and then
  // writes without end; only a kill of the whole group ends the other one.
  Command noisy("/bin/sh", {"-c", "echo $$ > " + pidfile + "; sleep 60 & while :; do echo 0123456789abcdef; done"});
  auto out = bounded_output(noisy);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "the command produced more than 4194304 bytes of output");
  const pid_t group = read_pid(pidfile);
  ASSERT_GT(group, 0);
  EXPECT_FALSE(group_alive(group));

  // Exactly the bound is already too much.
  auto exact = bounded_output(Command("/usr/bin/head", {"-c", "4194304", "/dev/zero"}));
  ASSERT_FALSE(exact.ok());
  auto under = bounded_output(Command("/usr/bin/head", {"-c", "4194303", "/dev/zero"}));
  ASSERT_TRUE(under.ok());
  EXPECT_TRUE(under->succeeded);
  EXPECT_EQ(under->out.size(), 4194303u);
}

TEST(BoundedOutput, AHungCommandUnderItsBoundLeavesNothing) {
  const std::string pidfile = ::testing::TempDir() + "bounded-output-hang";
  Command hung("/usr/bin/timeout",
               {"--signal=KILL", "1", "/bin/sh", "-c", "echo $$ > " + pidfile + "; sleep 60 & sleep 60"});
  auto out = bounded_output(hung);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_FALSE(out->succeeded);
  // The shell and its sleeps were the group of timeout, which leads it.
  const pid_t shell = read_pid(pidfile);
  ASSERT_GT(shell, 0);
  const pid_t group = ::getpgid(shell);
  EXPECT_FALSE(group > 0 && group_alive(group));
}

}  // namespace
}  // namespace zandrel::host
