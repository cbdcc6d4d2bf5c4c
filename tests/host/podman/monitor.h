// Running containers are real processes: a monitor (our conmon) and, under it,
// the container's application. The monitor has conmon's command line (-c <id>,
// -n <name>, ...) and name ("conmon"), inherits the environment of the Podman
// command that started it, and records the application's exit in the store,
// as conmon's exit file does. When the monitor is gone nothing records an
// exit: the container stays "running" in the store, as in Podman 4.3.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "podman/store.h"

namespace zandrel::testhost::podman {

struct LaunchOptions {
  bool restore = false;  // conmon's --restore: the runtime restores a checkpoint
  // Replaces the environment the monitor would inherit.
  const std::vector<std::string>* monitor_env = nullptr;
};

// Starts monitor and application for `container` (the caller holds its
// container lock, not the store's) and fills in pid, pid_start, conmon_pid and
// conmon_start. It returns once the application is running as its image
// makes it (mapped and with all its processes). The error text when the
// application could not be started.
std::optional<std::string> launch_container(json& container, const LaunchOptions& options = {});

// "machine.slice/libpod-<id>.scope" and "machine.slice/libpod-conmon-<id>.scope".
std::string app_cgroup(const std::string& id);
std::string monitor_cgroup(const std::string& id);

// Whether the container's recorded application or monitor process still
// exists (the same process: a reused PID does not count).
bool app_alive(const json& container);
bool monitor_alive(const json& container);

// After a launching command saved the PIDs launch_container filled in: an
// application that ended before that save, whose monitor therefore found
// other PIDs in the store, is recorded as exited now (as Podman's next sync
// reads conmon's exit file).
void apply_recorded_exit(json& container);

// Entry of the monitor process (argv[0] ends in "conmon").
int monitor_main(int argc, char** argv);

// "sim-park-monitor <name>": a process started now (its PID is printed) that
// the next launch of container <name> turns into its monitor, so the monitor
// started before whatever asked for the launch.
int control_park_monitor(const std::vector<std::string>& args);

// Resolves the application's executable the way a runtime's PATH lookup would.
std::optional<std::string> resolve_executable(const std::string& name);

}  // namespace zandrel::testhost::podman
