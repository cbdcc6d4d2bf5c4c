// Host tools of a simulated host, chosen by the name they were started under
// (/usr/bin/systemd-run, /usr/bin/systemctl, /usr/bin/df) or, for the runtime
// kit's scripts, by "--kit <file>". Every call is logged and passes the hooks
// (tools "systemd-run", "systemctl", "df", "criu", "kit-criu", "zandrel-vzcriu").
// Started with "--manager" it is the host's systemd stand-in instead.
#include <cstdio>
#include <cstring>

#include "common/control_files.h"
#include "common/hooks.h"
#include "tools/tools.h"
#include "tools/units.h"

namespace zt = zandrel::testhost::tools;
namespace sim = zandrel::testhost::sim;

// These programs stand in for system tools whose exit status the daemon reads;
// a leak report at exit would change that status.
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  std::string tool = slash ? slash + 1 : argv[0];
  zt::Args args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--manager") zt::run_manager();
  if (args.size() >= 2 && args[0] == "--kit") {
    tool = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  auto perform = [&]() -> int {
    int code = 1;
    if (tool == "systemd-run")
      code = zt::systemd_run(args);
    else if (tool == "systemctl")
      code = zt::systemctl(args);
    else if (tool == "df")
      code = zt::df(args);
    else if (tool == "criu" || tool == "kit-criu" || tool == "zandrel-vzcriu")
      code = zt::kit(tool, args);
    else
      std::fprintf(stderr, "host tool simulator: unknown tool %s\n", tool.c_str());
    std::fflush(stdout);
    return code;
  };
  int code = sim::run_with_hooks(sim::kControlDir, tool, args, perform);
  std::fflush(stdout);
  return code;
}
