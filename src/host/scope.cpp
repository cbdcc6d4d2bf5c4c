/*
 * Runs Podman under a time bound inside a transient systemd scope. scoped_podman_command builds
 * the systemd-run line around env and timeout, start_scoped_podman spawns it, and
 * follow_scoped_podman polls it until it ends. stop_unit stops a scope by its unit name under a
 * bound of its own.
 */
#include "host/scope.h"

#include "host/paths.h"

namespace zandrel::host {

Command scoped_podman_command(const ScopedCommand& scoped) {
  Args command{kEnv};
  const Args drop = without_invocation_id();
  command.insert(command.end(), drop.begin(), drop.end());
  // These are the podman arguments wrapped in the timeout arguments; kTimeout itself is pushed
  // just before them.
  const Args bounded = bounded_by_timeout(scoped.bound_seconds, kPodmanKillAfter, kPodman, scoped.podman_args);
  command.push_back(kTimeout);
  command.insert(command.end(), bounded.begin(), bounded.end());

  Command cmd(kSystemdRun, scope_run(scoped.unit, command));
  cmd.set("PATH", kRuntimePath).set("TMPDIR", scoped.tmpdir).unset(kInvocationId);
  // Extra variables are set after PATH and TMPDIR, on the systemd-run process.
  for (const auto& [name, value] : scoped.env) cmd.set(name, value);
  cmd.stdin_mode = Stdin::null;
  cmd.stdout_sink = Sink::file;
  cmd.stderr_sink = Sink::file;
  cmd.stdout_file = scoped.stdout_fd;
  cmd.stderr_file = scoped.stderr_fd;
  return cmd;
}

Result<Child> start_scoped_podman(const ScopedCommand& scoped) { return spawn(scoped_podman_command(scoped)); }

Result<WaitStatus> follow_scoped_podman(Child& child, const std::function<void(double)>& step) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Returns as soon as the command ends, or after one poll interval.
    ZANDREL_ASSIGN(std::optional<WaitStatus> ended, child.wait_for(kScopePoll));
    if (ended) return *ended;
    // The elapsed time counts from the first call of this function, not from the spawn.
    if (step) step(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}

bool stop_unit(const std::string& unit) {
  Args args{kTimeoutKill, std::to_string(kUnitStopBound), kSystemctl};
  const Args stop = host::unit_stop(unit);
  args.insert(args.end(), stop.begin(), stop.end());
  // The command is timeout running systemctl, so a hung stop ends after kUnitStopBound seconds and
  // reports false.
  auto done = run(Command(kTimeout, args));
  return done && done->status.success();
}

}  // namespace zandrel::host
