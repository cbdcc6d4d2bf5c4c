// systemd without systemd: a transient scope is a real cgroup2 cgroup
// ("system.slice/<unit>") holding the scoped command, recorded in units.json;
// the host's manager (tools/manager.cpp) collects it when it empties and runs
// the stop jobs. Unit names, messages and exit statuses are systemd 252's.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/cgroups.h"
#include "common/control_files.h"
#include "common/events.h"
#include "common/proc_util.h"
#include "tools/tools.h"
#include "tools/units.h"

// The process environment, copied into the command's environment just before execve.
extern char** environ;

namespace zandrel::testhost::tools {

namespace {

// systemd's UNIT_NAME_MAX: a unit name is shorter.
constexpr size_t kUnitNameMax = 256;
// Characters allowed before a unit name's type. '@' is left out because the name checks handle it
// as the instance separator. Backslash is included so that names escaped by mangle can still pass.
constexpr const char* kValidChars = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ:-_.\\";
// The only suffixes accepted after the last dot. valid_type compares exactly, so "Scope" or "scope
// " is not a type.
constexpr const char* kUnitTypes[] = {"service", "socket", "target", "device", "mount", "automount",
                                      "swap",    "timer",  "path",   "slice",  "scope"};

bool valid_type(const std::string& type) {
  for (const char* t : kUnitTypes)
    if (type == t) return true;
  return false;
}

// systemd's unit_name_is_valid for plain names and instances.
bool unit_name_is_valid(const std::string& name) {
  // Lengths from 256 up fail, so the longest accepted name is 255 characters.
  if (name.empty() || name.size() >= kUnitNameMax) return false;
  size_t dot = name.rfind('.');
  // The type is whatever follows the last dot: "a.b.scope" has prefix "a.b" and type "scope".
  // ".scope" fails because the dot is at 0, and "x.scope2" fails because its type is unknown.
  if (dot == std::string::npos || dot == 0 || !valid_type(name.substr(dot + 1))) return false;
  size_t at = std::string::npos;
  // Only the first '@' becomes the instance separator. A second '@' is not in kValidChars, so it
  // makes the name invalid.
  for (size_t i = 0; i < dot; ++i) {
    if (name[i] == '@' && at == std::string::npos)
      at = i;
    else if (!std::strchr(kValidChars, name[i]))
      return false;
  }
  // A name cannot start with the instance separator, so "@x.scope" is rejected.
  if (at == 0) return false;
  return at == std::string::npos || dot > at + 1;
}

// systemd's unit_name_mangle_with_suffix: a valid name stays, anything else
// has its invalid characters escaped (\xNN, "/" as "-") and the suffix
// appended when it has no unit type. Nothing when the result is still invalid.
std::optional<std::string> mangle(const std::string& name, const std::string& suffix, bool warn) {
  // An empty name gives nothing, and both callers then report an invalid argument.
  if (name.empty()) return std::nullopt;
  // Names that are already valid come back unchanged, with no warning and no suffix added.
  if (unit_name_is_valid(name)) return name;
  std::string out;
  bool mangled = false;
  // Reading each byte as unsigned makes bytes above 0x7f print as two hex digits, so 0xc3 becomes
  // "\xc3" rather than a sign-extended value.
  for (unsigned char c : name) {
    if (c == '/') {
      out += '-';
      mangled = true;
    } else if (c != '@' && !std::strchr(kValidChars, c)) {
      // "\xNN" takes five bytes with its terminator, so eight is enough.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
      mangled = true;
    } else {
      out += static_cast<char>(c);
    }
  }
  // The warning appears only when something was actually escaped and the caller asked for it
  // (systemd-run without --quiet, or stop).
  if (mangled && warn)
    std::fprintf(stderr, "Invalid unit name \"%s\" escaped as \"%s\" (maybe you should use systemd-escape?).\n",
                 name.c_str(), out.c_str());
  // A suffix is added when the escaped name has no known type. "my job" becomes "my\x20job" and
  // then "my\x20job.scope". "a/b.service" becomes "a-b.service" and keeps its type. "v1.5" gets
  // "v1.5.scope" because "5" is not a type.
  size_t dot = out.rfind('.');
  if (dot == std::string::npos || !valid_type(out.substr(dot + 1))) out += suffix;
  // The result can still be invalid, for instance when escaping pushes it to 256 characters or
  // more, or when an '@' has nothing after it.
  if (!unit_name_is_valid(out)) return std::nullopt;
  return out;
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Parses systemd-run's options up to the command. Only the scope mode is carried out: it picks or
// mangles the unit name, records the unit and moves this process into its cgroup, then replaces
// itself with the command. The exit status is therefore the command's own, or 1 on any refusal.
int systemd_run(const Args& args) {
  std::string unit_arg;
  bool scope = false, quiet = false, collect = false;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    // The first empty or non-dash argument ends option parsing. It and everything after it form
    // the command, so options placed after the command go to the command.
    if (a.empty() || a[0] != '-') break;
    if (a == "--scope")
      scope = true;
    else if (a == "--quiet" || a == "-q")
      quiet = true;
    else if (a == "--collect" || a == "-G")
      collect = true;
    else if (starts_with(a, "--unit="))
      unit_arg = a.substr(7);
    else if ((a == "--unit" || a == "-u") && i + 1 < args.size())
      unit_arg = args[++i];
    else if ((a == "--property" || a == "-p" || a == "--description" || a == "--slice") && i + 1 < args.size())
      ++i;
    else if (starts_with(a, "--property=") || starts_with(a, "--description=") || starts_with(a, "--slice=")) {
    } else {
      std::fprintf(stderr, "systemd-run: unrecognized option '%s'\n", a.c_str());
      return 1;
    }
  }
  // i points at the first command word. When "--" is the last argument, the command is empty.
  Args command(args.begin() + static_cast<long>(i), args.end());
  // Service mode, or a scope without a command, is refused before any lookup.
  if (!scope || command.empty()) {
    std::fprintf(stderr, "systemd-run simulator: only --scope with a command is simulated\n");
    return 1;
  }
  // systemd-run resolves the command before it asks for the scope.
  const char* path = std::getenv("PATH");
  // The executable is resolved before a unit exists, so a missing command leaves no cgroup and no
  // record behind.
  auto executable = sim::find_in_path(command[0], path ? path : "");
  if (!executable) {
    std::fprintf(stderr, "Failed to find executable %s: No such file or directory\n", command[0].c_str());
    return 1;
  }
  std::string unit;
  if (unit_arg.empty()) {
    // A generated name is "run-r", then 32 random hex characters, then ".scope".
    unit = "run-r" + sim::random_hex64().substr(0, 32) + ".scope";
  } else {
    auto mangled = mangle(unit_arg, ".scope", !quiet);
    if (!mangled) {
      std::fprintf(stderr, "Failed to mangle scope name: Invalid argument\n");
      return 1;
    }
    unit = *mangled;
  }
  // A valid name is at least six characters long ("x.path"), so the offset cannot underflow. A
  // name of another type, such as "x.service", is refused here.
  if (unit.compare(unit.size() - 6, 6, ".scope") != 0) {
    std::fprintf(stderr, "Failed to start transient scope unit: Cannot set property PIDs, or unknown property.\n");
    return 1;
  }
  // Without cgroup2 nothing is recorded, and the command simply runs; systemctl show then reports
  // such a unit as "inactive".
  if (sim::cgroups_available()) {
    sim::ScopeLock lock;
    // Units holds units.lock from here to the end of the block, so the lookup, the cgroup and the
    // saved record come from one run. Two runs with the same name cannot both get past find.
    Units units;
    if (units.find(unit)) {
      std::fprintf(stderr, "Failed to start transient scope unit: Unit %s was already loaded or has a fragment file.\n",
                   unit.c_str());
      return 1;
    }
    // join_cgroup moves this very process into the unit's cgroup. execve keeps the process, so the
    // command and its children run inside the scope.
    if (!sim::make_cgroup(unit_cgroup(unit)) || !sim::join_cgroup(unit_cgroup(unit))) {
      std::fprintf(stderr, "Failed to start transient scope unit: cannot create its cgroup\n");
      return 1;
    }
    // The collect flag is stored so the manager can later drop a failed unit instead of leaving it
    // in place.
    units.set(unit, {{"state", "active"}, {"collect", collect}});
    units.save();
    sim::register_scope(unit_cgroup(unit));
  }
  if (!quiet) std::fprintf(stderr, "Running scope as unit: %s\n", unit.c_str());
  // systemd-run --scope hands the scope's invocation ID to the command and
  // execs it: the wait status is the command's.
  std::vector<std::string> env;
  // Any inherited INVOCATION_ID is dropped so the command sees only the fresh one added next.
  for (char** e = environ; e && *e; ++e)
    if (!starts_with(*e, "INVOCATION_ID=")) env.emplace_back(*e);
  env.push_back("INVOCATION_ID=" + sim::random_hex64().substr(0, 32));
  std::vector<char*> argv, envp;
  // argv[0] is the resolved path rather than the word that was typed. The pointers come from local
  // strings that outlive the execve call.
  argv.push_back(executable->data());
  for (size_t k = 1; k < command.size(); ++k) argv.push_back(command[k].data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Output still buffered in stdout would vanish when execve replaces the process image.
  std::fflush(stdout);
  ::execve(argv[0], argv.data(), envp.data());
  // This is reached only when execve fails.
  std::fprintf(stderr, "Failed to execute: %s\n", std::strerror(errno));
  return 1;
}

static int show(const std::string& unit_arg, const std::string& property, bool value_only) {
  if (property != "ActiveState") {
    std::fprintf(stderr, "systemctl simulator: only ActiveState is simulated\n");
    return 1;
  }
  // Names without a type get ".service", and no warning is printed. An unmangleable name still
  // answers "inactive" with status 0.
  auto unit = mangle(unit_arg, ".service", false);
  std::string state = "inactive";
  if (unit && sim::cgroups_available()) {
    Units units;
    // This is the recorded state, for example "failed" for a unit that lingers after a SIGKILL
    // stop.
    if (const auto* record = units.find(*unit)) state = (*record)["state"];
  }
  // With --value only the state is printed ("active"); otherwise it is "ActiveState=active".
  std::printf("%s%s\n", value_only ? "" : "ActiveState=", state.c_str());
  return 0;
}

// A stop of a loaded unit that is not active does nothing and succeeds; of an
// active one it waits for the manager's stop job, however long that takes.
static int stop(const std::string& unit_arg) {
  auto unit = mangle(unit_arg, ".service", true);
  if (!unit) {
    std::fprintf(stderr, "Failed to mangle unit name: Invalid argument\n");
    return 1;
  }
  bool active = false;
  {
    // Units is confined to this block so its lock is released before the wait below. The manager
    // changes units.json under that same lock while it runs the job.
    Units units;
    // Without cgroup2 no unit is ever recorded, so every stop ends with "not loaded" and status 5.
    const auto* record = sim::cgroups_available() ? units.find(*unit) : nullptr;
    if (!record) {
      std::fprintf(stderr, "Failed to stop %s: Unit %s not loaded.\n", unit->c_str(), unit->c_str());
      return 5;
    }
    // A "failed" unit counts as not active, so stopping it returns 0 at once.
    active = (*record)["state"] == "active" || (*record)["state"] == "deactivating";
  }
  if (!active) return 0;
  std::error_code ec;
  // An answer left over from an earlier stop is removed first; otherwise the wait would return
  // before the manager has handled this request.
  std::filesystem::remove(job_done(*unit), ec);
  sim::overwrite_in_place(job_request(*unit), "stop\n");
  sim::wait_for_file(job_done(*unit), true, sim::kForever);
  // The answer is cleared afterwards so the next stop of the same unit waits for a fresh one.
  std::filesystem::remove(job_done(*unit), ec);
  return 0;
}

// Dash arguments other than --property= and --value are ignored. The positional arguments must be
// exactly a verb and a unit; anything else is an unsupported invocation.
int systemctl(const Args& args) {
  Args positional;
  std::string property;
  bool value_only = false;
  for (const auto& a : args) {
    if (starts_with(a, "--property="))
      property = a.substr(11);
    else if (a == "--value")
      value_only = true;
    else if (!a.empty() && a[0] != '-')
      positional.push_back(a);
  }
  if (positional.size() == 2 && positional[0] == "show") return show(positional[1], property, value_only);
  if (positional.size() == 2 && positional[0] == "stop") return stop(positional[1]);
  std::fprintf(stderr, "systemctl simulator: unsupported invocation\n");
  return 1;
}

}  // namespace zandrel::testhost::tools
