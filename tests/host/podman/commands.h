// The Podman subcommands the simulator implements. Each prints what Podman 4.3.1
// prints and returns its exit code.
#pragma once

#include <string>
#include <vector>

namespace zandrel::testhost::podman {

using Args = std::vector<std::string>;

int cmd_ps(const Args& args);
int cmd_inspect(const Args& args);
int cmd_create(const Args& args);
int cmd_start(const Args& args);
int cmd_stop(const Args& args);
int cmd_kill(const Args& args);
int cmd_rm(const Args& args);
int cmd_commit(const Args& args);
int cmd_checkpoint(const Args& args);
int cmd_stats(const Args& args);
// `exec [--user U] [--] <container> <command...>`: a nested "podman" runs against
// the container's own store; other commands run as they are.
int cmd_exec(const Args& args, int (*dispatch)(Args));
int cmd_restore(const Args& args);
// What every command that waits for a container to stop shares: signals
// the application (escalating after `timeout_s`, none when negative), waits
// for the monitor to record the exit, and leaves the container "stopping"
// when no monitor is left to record one, as Podman 4.3 does. Returns whether
// it escalated.
bool stop_container(const std::string& id, int signal, long timeout_s);

int cmd_images(const Args& args);
int cmd_image_rm(const Args& args);
int cmd_info(const Args& args);

// Control entries, reachable only through "--sim-control" (hooks, the fixture).
int control_import_image(const Args& args);  // <name> [--label k=v]... [--size N] [--id HEX] [-- cmd...]
int control_exit(const Args& args);          // <container> <exit code>
int control_set(const Args& args);           // <container> <member> <JSON value>
int control_age(const Args& args);           // <container> <seconds>: StartedAt that much earlier
// <container> <app|monitor> memory <text> | sub <name> [<pid>...] |
// fault [<sub-cgroup>] (directory | line <text> | clear)
int control_cgroup(const Args& args);

// logrus' error line ('time="..." level=error msg="..."'), as Podman prints
// what its runtime said.
std::string logrus_error(const std::string& message);

// Prints "Error: <text>\n" on standard error and returns `code`.
int fail(int code, const std::string& text);
void out(const std::string& text);

}  // namespace zandrel::testhost::podman
