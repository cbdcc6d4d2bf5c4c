// Control entries: how hooks and the fixture change the simulated world. They
// run inside the host's namespaces, so what they change in the cgroup view is
// what the daemon sees.
#include <signal.h>

#include <cstdlib>

#include "common/cgroups.h"
#include "common/events.h"
#include "common/proc_util.h"
#include "podman/commands.h"
#include "podman/monitor.h"
#include "podman/store.h"

namespace zandrel::testhost::podman {

// Copies the record out of the store's block before killing, so the waits run after that Store is
// gone. The exit code is written into the static directory before the SIGKILL. The call returns
// only once the application has exited, and also its monitor if that was still alive.
int control_exit(const Args& args) {
  if (args.size() != 2) return fail(125, "sim-exit <container> <code>");
  json record;
  {
    Store store;
    json* c = store.find_container(args[0]);
    if (!c || (*c)["status"] != "running" || !app_alive(*c)) return fail(125, "container is not running");
    record = *c;
    sim::overwrite_in_place(static_dir((*c)["id"]) / "sim-exit-code", args[1]);
  }
  ::kill(record["pid"].get<int>(), SIGKILL);
  sim::wait_process_exit(record["pid"], sim::kForever);
  if (monitor_alive(record)) sim::wait_process_exit(record["conmon_pid"], sim::kForever);
  return 0;
}

// Overwrites or adds any top-level member of the record, with no check on its name or type. For
// example, "sim-set web status \"exited\"" stores the string exited.
int control_set(const Args& args) {
  if (args.size() != 3) return fail(125, "sim-set <container> <member> <JSON value>");
  Store store;
  json* c = store.find_container(args[0]);
  if (!c) return fail(125, store.lookup_error(args[0]));
  // Parsing without exceptions makes malformed text come back as a discarded value instead of
  // throwing.
  json value = json::parse(args[2], nullptr, false);
  if (value.is_discarded()) return fail(125, "invalid JSON value");
  (*c)[args[1]] = value;
  store.save();
  return 0;
}

// The container's run began that many seconds earlier (and it was created no
// later), so a test need not wait for the clock to pass a second.
int control_age(const Args& args) {
  if (args.size() != 2) return fail(125, "sim-age <container> <seconds>");
  Store store;
  json* c = store.find_container(args[0]);
  if (!c) return fail(125, store.lookup_error(args[0]));
  // A count of 5 gives a shift of 5,000,000,000 ns. Text that atoll cannot read gives 0, and a
  // negative count moves the start later.
  const int64_t shift = std::atoll(args[1].c_str()) * 1'000'000'000LL;
  int64_t started = (*c)["started_ns"];
  if (started == 0) return fail(125, "the container has never started");
  started -= shift;
  (*c)["started_ns"] = started;
  // Keeps creation strictly before the start. With created_ns 100 and started_ns shifted to 50,
  // created_ns becomes 49.
  if ((*c)["created_ns"].get<int64_t>() > started) (*c)["created_ns"] = started - 1;
  store.save();
  return 0;
}

int control_cgroup(const Args& args) {
  const std::string usage =
      "sim-cgroup <container> <app|monitor> (memory <text> | sub <name> [<pid>...] | "
      "fault [<sub-cgroup>] (directory | line <text> | clear))";
  if (args.size() < 3) return fail(125, usage);
  std::string id;
  {
    Store store;
    json* c = store.find_container(args[0]);
    if (!c) return fail(125, store.lookup_error(args[0]));
    id = (*c)["id"];
  }
  // Any second word other than "monitor" selects the application's scope.
  const std::string scope = args[1] == "monitor" ? monitor_cgroup(id) : app_cgroup(id);
  const std::string& what = args[2];
  Args rest(args.begin() + 3, args.end());
  // Writes the text into memory.current of the scope's view. This fails when that scope is not
  // present in the view.
  if (what == "memory" && rest.size() == 1)
    return sim::overwrite_in_place(sim::view_cgroup(scope) / "memory.current", rest[0]) ? 0
                                                                                        : fail(125, "no such scope");
  if (what == "sub" && !rest.empty()) {
    const std::string sub = scope + "/" + rest[0];
    // The lock is held across creating the sub-cgroup, publishing it with an empty-count "0", and
    // moving every listed pid. A pid that atoi cannot read becomes 0.
    sim::ScopeLock lock;
    if (!sim::make_cgroup(sub) || !sim::publish_cgroup(sub, "0\n")) return fail(125, "cannot make " + sub);
    for (size_t i = 1; i < rest.size(); ++i)
      if (!sim::join_cgroup(sub, std::atoi(rest[i].c_str()))) return fail(125, "cannot move " + rest[i]);
    return 0;
  }
  if (what == "fault" && !rest.empty()) {
    std::string target = scope;
    // The first word names a sub-cgroup only when more words follow and it is not "line". So
    // "fault line x" changes the scope itself, while "fault web directory" changes scope/web.
    if (rest.size() >= 2 && rest[0] != "line") {
      target += "/" + rest[0];
      rest.erase(rest.begin());
    }
    bool done = false;
    if (rest[0] == "directory" && rest.size() == 1)
      done = sim::fault_procs_directory(target);
    else if (rest[0] == "line" && rest.size() == 2)
      done = sim::fault_procs_extra_line(target, rest[1]);
    else if (rest[0] == "clear" && rest.size() == 1)
      done = sim::clear_procs_fault(target);
    else
      return fail(125, usage);
    return done ? 0 : fail(125, "cannot change the view of " + target);
  }
  return fail(125, usage);
}

}  // namespace zandrel::testhost::podman
