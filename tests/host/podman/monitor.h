// Running containers are real processes: a monitor (our conmon) and, under it,
// the container's application. The monitor carries "--cid <id>" and
// "--name <name>" on its command line, inherits the environment of the Podman
// command that started it, and records the application's exit in the store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "podman/store.h"

namespace zandrel::testhost::podman {

// Starts monitor and application for `container` (the caller holds the store)
// and fills in pid and conmon_pid. Returns an error text when the application
// could not be started.
// `monitor_env` replaces the environment the monitor would inherit.
std::optional<std::string> launch_container(json& container,
                                            const std::vector<std::string>* monitor_env = nullptr);

// "machine.slice/libpod-<id>.scope" and "machine.slice/libpod-conmon-<id>.scope".
std::string app_cgroup(const std::string& id);
std::string monitor_cgroup(const std::string& id);
// Ends whatever is left in a container's scopes and removes them.
void remove_container_cgroups(const std::string& id);

// Entry of the monitor process (argv[0] ends in "conmon").
int monitor_main(int argc, char** argv);

// Resolves the application's executable the way a runtime's PATH lookup would.
std::optional<std::string> resolve_executable(const std::string& name);

}  // namespace zandrel::testhost::podman
