// systemd without systemd: a transient scope is a real cgroup2 cgroup
// ("system.slice/<unit>") holding the scoped command; the unit is active while
// that cgroup has processes, and stopping it kills them (cgroup.kill), which
// ends the command but not containers, whose processes live in libpod scopes.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/cgroups.h"
#include "common/control_files.h"
#include "common/proc_util.h"
#include "tools/tools.h"

namespace zandrel::testhost::tools {

std::string unit_cgroup(const std::string& unit) { return "system.slice/" + unit; }

static bool valid_unit(const std::string& unit) {
  if (unit.empty() || unit.find('/') != std::string::npos || unit == "." || unit == "..") return false;
  return true;
}

static bool unit_active(const std::string& unit) {
  return sim::cgroups_available() && sim::cgroup_populated(unit_cgroup(unit));
}

int systemd_run(const Args& args) {
  std::string unit;
  bool scope = false;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--scope") scope = true;
    else if (a.rfind("--unit=", 0) == 0) unit = a.substr(7);
    else if (a == "--unit" && i + 1 < args.size()) unit = args[++i];
    else if (a[0] != '-') break;
  }
  Args command(args.begin() + static_cast<long>(i), args.end());
  if (!scope || command.empty()) {
    std::fprintf(stderr, "systemd-run simulator: only --scope with a command is simulated\n");
    return 1;
  }
  if (unit.empty()) unit = "run-sim" + std::to_string(::getpid()) + ".scope";
  if (!valid_unit(unit)) {
    std::fprintf(stderr, "Invalid unit name \"%s\" was escaped as \"%s\".\n", unit.c_str(), unit.c_str());
    return 1;
  }
  if (sim::cgroups_available()) {
    sim::FileLock lock(std::filesystem::path(sim::kControlDir) / "units.lock");
    if (unit_active(unit)) {
      std::fprintf(stderr, "Failed to start transient scope unit: Unit %s was already loaded or has a "
                           "fragment file.\n", unit.c_str());
      return 1;
    }
    if (!sim::make_cgroup(unit_cgroup(unit)) || !sim::join_cgroup(unit_cgroup(unit))) {
      std::fprintf(stderr, "Failed to start transient scope unit: cannot create its cgroup\n");
      return 1;
    }
  }
  // systemd-run --scope execs the command: its wait status is the command's.
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  ::execv(argv[0], argv.data());
  std::fprintf(stderr, "Failed to execute %s: %s\n", argv[0], std::strerror(errno));
  return 1;
}

int systemctl(const Args& args) {
  Args positional;
  std::string property;
  bool value_only = false;
  for (const auto& a : args) {
    if (a.rfind("--property=", 0) == 0) property = a.substr(11);
    else if (a == "--value") value_only = true;
    else if (a[0] != '-') positional.push_back(a);
  }
  if (positional.size() == 2 && positional[0] == "show") {
    const std::string& unit = positional[1];
    if (property != "ActiveState") {
      std::fprintf(stderr, "systemctl simulator: only ActiveState is simulated\n");
      return 1;
    }
    std::string state = unit_active(unit) ? "active" : "inactive";
    std::printf("%s%s\n", value_only ? "" : "ActiveState=", state.c_str());
    return 0;
  }
  if (positional.size() == 2 && positional[0] == "stop") {
    const std::string& unit = positional[1];
    if (!valid_unit(unit)) return 1;
    if (!sim::cgroups_available() || !std::filesystem::exists(sim::real_cgroup(unit_cgroup(unit)))) {
      std::fprintf(stderr, "Failed to stop %s: Unit %s not loaded.\n", unit.c_str(), unit.c_str());
      return 5;
    }
    if (!sim::kill_cgroup(unit_cgroup(unit), 60'000)) return 1;
    sim::remove_cgroup(unit_cgroup(unit));
    return 0;
  }
  std::fprintf(stderr, "systemctl simulator: unsupported invocation\n");
  return 1;
}

}  // namespace zandrel::testhost::tools
