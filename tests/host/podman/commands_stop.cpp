// `stop`, and the wait for a container's end that `rm --force` and the
// control entry `sim-exit` share. As in Podman 4.3, the stop holds the
// container's lock only to mark it "stopping", then waits without it; the exit
// is what the monitor records. A container whose monitor is gone stays
// "stopping": nothing is left to record its exit.
#include <signal.h>

#include <chrono>
#include <cstdio>

#include "common/events.h"
#include "common/proc_util.h"
#include "common/timefmt.h"
#include "podman/commands.h"
#include "podman/flags.h"
#include "podman/monitor.h"
#include "podman/store.h"

namespace zandrel::testhost::podman {

namespace {

// How long Podman waits for a container to die after SIGKILL.
constexpr auto kKillWait = std::chrono::seconds(5);

bool is_active(const json& c) { return c["status"] == "running" || c["status"] == "stopping"; }

}  // namespace

bool stop_container(const std::string& id, int signal, long timeout_s) {
  json record;
  {
    ContainerLock lock(id);
    Store store;
    json* c = store.find_container(id);
    if (!c || !is_active(*c)) return false;
    (*c)["status"] = "stopping";
    store.save();
    record = *c;
  }
  const int pid = record["pid"];
  bool escalated = false;
  if (app_alive(record)) {
    if (timeout_s == 0) {
      ::kill(pid, SIGKILL);
    } else {
      ::kill(pid, signal);
      if (timeout_s > 0 && !sim::wait_process_exit(pid, std::chrono::seconds(timeout_s))) {
        std::fflush(stdout);
        sim::write_fd(2, "time=\"" + sim::rfc3339_seconds(sim::now_ns()) + "\" level=warning msg=\"StopSignal " +
                             sim::signal_name(signal) + " failed to stop container " +
                             record["name"].get<std::string>() + " in " + std::to_string(timeout_s) +
                             " seconds, resorting to SIGKILL\"\n");
        ::kill(pid, SIGKILL);
        escalated = true;
      }
    }
    sim::wait_process_exit(pid, kKillWait);
  }
  // The monitor exits right after it recorded the exit.
  if (monitor_alive(record)) sim::wait_process_exit(record["conmon_pid"], sim::kForever);
  return escalated;
}

int cmd_stop(const Args& args) {
  auto flags = parse_flags(args,
                           {{"all", 'a'},
                            {"cidfile", 0, true, true},
                            {"filter", 'f', true, true},
                            {"ignore", 'i'},
                            {"latest", 'l'},
                            {"time", 't', true}},
                           "stop");
  if (!flags) return 125;
  int code = 0;
  for (const auto& ref : flags->positional) {
    std::string id;
    int stop_signal = SIGTERM;
    long timeout = -1;
    {
      Store store;
      json* c = store.find_container(ref);
      if (!c) {
        code = fail(125, store.lookup_error(ref));
        continue;
      }
      id = (*c)["id"];
      stop_signal = (*c)["stop_signal"];
      timeout = (*c)["stop_timeout"];
    }
    if (flags->has("time")) timeout = std::atol(flags->value("time").c_str());
    stop_container(id, stop_signal, timeout);
    out(ref + "\n");
  }
  return code;
}

}  // namespace zandrel::testhost::podman
