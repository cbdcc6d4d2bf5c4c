#pragma once
// Podman in a transient systemd scope: the checkpoint and restore commands
// run in a scope named after their operation, so that a second attempt
// cannot start while the first is alive and the command can be stopped as a
// unit, with the operation's own TMPDIR and the runtime's PATH.

#include "common/process.h"
#include "common/result.h"
#include "host/commands.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::host {

// How often the daemon looks at the scoped command while it runs.
inline constexpr std::chrono::milliseconds kScopePoll{250};
// The time bound the scoped Podman command runs under, in seconds.
inline constexpr unsigned kScopedPodmanBound = 300;

struct ScopedCommand {
  std::string unit;  // "zandrel-…-<operation_id>.scope"
  unsigned bound_seconds = kScopedPodmanBound;
  Args podman_args;                                      // after "/usr/bin/podman"
  std::string tmpdir;                                    // Podman's TMPDIR, the operation's own
  std::vector<std::pair<std::string, std::string>> env;  // more variables to set
  int stdout_fd = -1;                                    // where the command's outputs go (not owned)
  int stderr_fd = -1;
};

// The command line: systemd-run --scope --quiet --collect --unit=<unit> --
// env -u INVOCATION_ID timeout --signal=TERM --kill-after=5 <bound> podman ….
Command scoped_podman_command(const ScopedCommand& scoped);

// Starts it. An error means nothing ran.
Result<Child> start_scoped_podman(const ScopedCommand& scoped);
// Waits for the end of a started command, calling `step` with the seconds
// since the start (fractional) at every poll that finds it still running.
// Returns the command's own wait status (systemd-run execs it). A poll
// failure is an error, and the command may then still run in its scope.
Result<WaitStatus> follow_scoped_podman(Child& child, const std::function<void(double)>& step);

// "/usr/bin/timeout --signal=KILL 30 /usr/bin/systemctl stop <unit>": true
// when it exited with status 0 (a start failure counts as false).
bool stop_unit(const std::string& unit);

}  // namespace zandrel::host
