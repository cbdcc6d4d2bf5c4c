// The Podman simulator, bound over /usr/bin/podman inside a simulated host.
//
// Every invocation is logged and passes the hooks before it acts on the store.
// "--sim-control" reaches the same commands (and the control entries) without
// log or hooks: that is how hooks and the fixture change the world. Started as
// ".../conmon" it is a container monitor instead.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/control_files.h"
#include "common/hooks.h"
#include "podman/commands.h"
#include "podman/monitor.h"
#include "podman/store.h"

namespace zp = zandrel::testhost::podman;
namespace sim = zandrel::testhost::sim;

namespace {

bool g_control = false;

// Commands that are both top-level and "container" subcommands.
int container_command(const std::string& name, const zp::Args& rest, int (*dispatch)(zp::Args)) {
  if (name == "ps" || name == "ls" || name == "list") return zp::cmd_ps(rest);
  if (name == "inspect") return zp::cmd_inspect(rest);
  if (name == "create") return zp::cmd_create(rest);
  if (name == "start") return zp::cmd_start(rest);
  if (name == "stop") return zp::cmd_stop(rest);
  if (name == "kill") return zp::cmd_kill(rest);
  if (name == "rm") return zp::cmd_rm(rest);
  if (name == "commit") return zp::cmd_commit(rest);
  if (name == "stats") return zp::cmd_stats(rest);
  if (name == "exec") return zp::cmd_exec(rest, dispatch);
  return -1;
}

int dispatch(zp::Args args) {
  if (args.empty()) return zp::fail(125, "missing command 'podman COMMAND'");
  const std::string first = args[0];
  if (first == "--version" || first == "version") {
    zp::out("podman version 4.3.1\n");
    return 0;
  }
  zp::Args rest(args.begin() + 1, args.end());
  if (first == "container" && !rest.empty()) {
    const std::string sub = rest[0];
    zp::Args tail(rest.begin() + 1, rest.end());
    // checkpoint and restore exist only as container subcommands.
    if (sub == "checkpoint") return zp::cmd_checkpoint(tail);
    if (sub == "restore") return zp::cmd_restore(tail);
    int code = container_command(sub, tail, dispatch);
    if (code >= 0) return code;
    return zp::fail(
        125, "unrecognized command `podman container " + sub + "`\nTry 'podman container --help' for more information");
  }
  if (first == "image" && !rest.empty()) {
    const std::string sub = rest[0];
    zp::Args tail(rest.begin() + 1, rest.end());
    if (sub == "rm") return zp::cmd_image_rm(tail);
    if (sub == "ls" || sub == "list") return zp::cmd_images(tail);
    return zp::fail(125,
                    "unrecognized command `podman image " + sub + "`\nTry 'podman image --help' for more information");
  }
  if (first != "ls" && first != "list") {
    int code = container_command(first, rest, dispatch);
    if (code >= 0) return code;
  }
  if (first == "images") return zp::cmd_images(rest);
  if (first == "rmi") return zp::cmd_image_rm(rest);
  if (first == "info") return zp::cmd_info(rest);
  if (g_control) {
    if (first == "sim-import-image") return zp::control_import_image(rest);
    if (first == "sim-exit") return zp::control_exit(rest);
    if (first == "sim-set") return zp::control_set(rest);
    if (first == "sim-age") return zp::control_age(rest);
    if (first == "sim-cgroup") return zp::control_cgroup(rest);
    if (first == "sim-park-monitor") return zp::control_park_monitor(rest);
  }
  return zp::fail(125, "unrecognized command `podman " + first + "`\nTry 'podman --help' for more information");
}

// With "passthrough" in config.json the real Podman (bound elsewhere by the
// fixture) does the work; the log and the hooks still apply.
int pass_through(const std::string& real, const zp::Args& args) {
  // Under its usual name: Podman's messages name the program it was run as.
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/podman")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(real.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// These programs stand in for system tools whose exit status the daemon reads;
// a leak report at exit would change that status.
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  if (std::strcmp(slash ? slash + 1 : argv[0], "conmon") == 0) return zp::monitor_main(argc, argv);

  zp::Args args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--sim-control") {
    args.erase(args.begin());
    g_control = true;
    zp::use_control_mode();
    int code = dispatch(args);
    std::fflush(stdout);
    return code;
  }
  auto config = sim::read_config(zp::control_dir());
  std::string real = config.value("passthrough", std::string());
  int code = sim::run_with_hooks(zp::control_dir(), "podman", args, [&] {
    int result = real.empty() ? dispatch(args) : pass_through(real, args);
    std::fflush(stdout);
    return result;
  });
  std::fflush(stdout);
  return code;
}
