/*
 * Starts child processes with posix_spawn and supervises them. spawn refuses NUL bytes, resets
 * signal dispositions and the mask, wires stdin and both outputs, builds argv and the environment,
 * then records the PID and opens a pidfd. Child owns the parent's pipe ends, the PID and the
 * pidfd; destruction or move-assignment kills and reaps a child it still holds, and every
 * successful wait clears the PID and the pidfd. run drives a spawned child with poll, feeding
 * stdin and keeping bounded output, until its pipes close, a deadline passes or an output ceiling
 * is hit. Then it waits for the child, or kills it first, and reaps it.
 */
#include "common/process.h"

#include "common/pidfd.h"
#include "common/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

// The process environment that build_environment copies before applying a Command's changes.
extern char** environ;

namespace zandrel {

bool WaitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::optional<int> WaitStatus::exit_code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> WaitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

// Examples: a normal exit gives "exit status: 3"; a kill by SIGKILL gives "signal: 9 (SIGKILL)",
// with " (core dumped)" added when the status records a core dump.
std::string WaitStatus::describe() const {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    int sig = WTERMSIG(raw);
    const char* abbrev = sigabbrev_np(sig);
    std::string text = "signal: " + std::to_string(sig);
    if (abbrev) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status " + std::to_string(raw);
}

// Both setters return the Command so that calls can be chained.
Command& Command::unset(std::string name) {
  env_unset.push_back(std::move(name));
  return *this;
}

Command& Command::set(std::string name, std::string value) {
  env_set.emplace_back(std::move(name), std::move(value));
  return *this;
}

Child::Child(Child&& o) noexcept
    : stdin_pipe(std::move(o.stdin_pipe)),
      stdout_pipe(std::move(o.stdout_pipe)),
      stderr_pipe(std::move(o.stderr_pipe)),
      pid_(o.pid_),
      pidfd_(std::move(o.pidfd_)),
      group_(o.group_) {
  // Clearing the PID stops the moved-from Child's destructor from killing and reaping the process
  // it handed over.
  o.pid_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // A child already held is killed and reaped before o's is taken, so it is never left unreaped.
    if (pid_ > 0) {
      (void)kill();
      (void)wait();
    }
    stdin_pipe = std::move(o.stdin_pipe);
    stdout_pipe = std::move(o.stdout_pipe);
    stderr_pipe = std::move(o.stderr_pipe);
    pid_ = o.pid_;
    pidfd_ = std::move(o.pidfd_);
    group_ = o.group_;
    o.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) {
    (void)kill();
    (void)wait();
  }
}

Result<WaitStatus> Child::wait() {
  if (pid_ <= 0) return error("wait for child: no child");
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    // Any failure other than EINTR, such as ECHILD, still forgets the child, so later calls report
    // "no child" instead of waiting again.
    int err = errno;
    pid_ = -1;
    pidfd_.reset();
    return error("wait for child: " + os_error_text(err));
  }
  pid_ = -1;
  pidfd_.reset();
  return WaitStatus{status};
}

Result<std::optional<WaitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return error("wait for child: no child");
  if (pidfd_.valid()) {
    // The pidfd becomes readable when the child ends: no polling loop.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The time left is recomputed on each pass, so a retry after EINTR does not extend the
      // limit. For a 500 ms limit interrupted after 200 ms, the next poll waits about 300 ms; a
      // negative remainder is clamped to 0.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{pidfd_.get(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return error("wait for child: " + os_error_text(errno));
      // Timeout: an empty optional, with the child still owned and unreaped.
      if (r == 0) return std::optional<WaitStatus>();
      break;
    }
  }
  ZANDREL_ASSIGN(WaitStatus status, wait());
  return std::optional<WaitStatus>(status);
}

Result<std::optional<WaitStatus>> Child::try_wait() {
  if (pid_ <= 0) return error("wait for child: no child");
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // A zero return means the child is still running. A failure here leaves the PID in place, unlike
  // wait.
  if (r == 0) return std::optional<WaitStatus>();
  if (r < 0) return error("wait for child: " + os_error_text(errno));
  pid_ = -1;
  pidfd_.reset();
  return std::optional<WaitStatus>(WaitStatus{status});
}

Status Child::kill() {
  if (pid_ <= 0) return error("kill child: no child");
  // An unreaped child keeps its PID and its process group ID from being
  // reused, so the group signal is safe; the child alone is signalled
  // through its pidfd.
  int r = group_ || !pidfd_.valid() ? ::kill(group_ ? -pid_ : pid_, SIGKILL) : signal_pidfd(pidfd_.get(), SIGKILL);
  // ESRCH means the process is already gone, which counts as success.
  if (r != 0 && errno != ESRCH) return error("kill child: " + os_error_text(errno));
  return ok_status();
}

namespace {

// Example: with PATH and HOME in the environment, setting PATH and unsetting HOME keeps every
// other entry, drops HOME and the old PATH, and appends the new PATH at the end. Each set entry is
// appended in order, so a name set twice appears twice.
std::vector<std::string> build_environment(const Command& cmd) {
  std::map<std::string, std::string, std::less<>> overrides(cmd.env_set.begin(), cmd.env_set.end());
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool drop = overrides.count(name) > 0;
    for (const auto& u : cmd.env_unset)
      if (name == u) drop = true;
    if (!drop) env.emplace_back(entry);
  }
  for (const auto& [k, v] : cmd.env_set) env.push_back(k + "=" + v);
  return env;
}

// Initialises the spawn attributes and file actions on construction and destroys them on
// destruction, on every return path of spawn.
struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

Status make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Both ends are close-on-exec, so no child inherits them by accident; the dup2 planned for the
  // child makes a copy without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return error("create pipe: " + os_error_text(errno));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return ok_status();
}

// Arranges one output stream of the child; the parent's end lands in `ours`.
Status plan_output(SpawnAttrs& s, Sink sink, int file, int target, Fd& ours, Fd& theirs) {
  switch (sink) {
    case Sink::capture:
      ZANDREL_TRY(make_pipe(ours, theirs));
      posix_spawn_file_actions_adddup2(&s.actions, theirs.get(), target);
      break;
    case Sink::discard:
      posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", O_WRONLY, 0);
      break;
    case Sink::file:
      posix_spawn_file_actions_adddup2(&s.actions, file, target);
      break;
    case Sink::inherit:
      break;
  }
  return ok_status();
}

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

Status refuse_nul(const Command& cmd) {
  // c_str() would silently cut a string at its first NUL, so the child would receive something
  // other than what was asked for; the error message shows the path only up to that NUL.
  bool nul = holds_nul(cmd.path);
  for (const auto& a : cmd.args) nul = nul || holds_nul(a);
  for (const auto& [name, value] : cmd.env_set) nul = nul || holds_nul(name) || holds_nul(value);
  if (nul)
    return error("An argument or environment entry for " + lossy_utf8(cmd.path.substr(0, cmd.path.find('\0'))) +
                 " contains a NUL character; nothing was started");
  return ok_status();
}

}  // namespace

Result<Child> spawn(const Command& cmd) {
  ZANDREL_TRY(refuse_nul(cmd));
  SpawnAttrs s;
  sigset_t defaults, empty;
  // The daemon ignores SIGPIPE; an ignored disposition would survive exec.
  sigfillset(&defaults);
  // SIGKILL and SIGSTOP are removed from the set because their dispositions cannot be changed.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (cmd.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Process group 0 makes the child's own PID its group ID, which kill relies on when it signals
    // -pid_.
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  posix_spawnattr_setflags(&s.attr, flags);

  Child child;
  child.group_ = cmd.own_process_group;
  // These hold the child's ends; they are closed when spawn returns, so the parent keeps only its
  // own ends and its reads see end of file once the child closes its output.
  Fd in_theirs, out_theirs, err_theirs;
  switch (cmd.stdin_mode) {
    case Stdin::null:
      posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    case Stdin::pipe:
      // make_pipe takes the read end first: the child's stdin reads from in_theirs, and the parent
      // writes into stdin_pipe.
      ZANDREL_TRY(make_pipe(in_theirs, child.stdin_pipe));
      posix_spawn_file_actions_adddup2(&s.actions, in_theirs.get(), 0);
      break;
    case Stdin::inherit:
      break;
  }
  ZANDREL_TRY(plan_output(s, cmd.stdout_sink, cmd.stdout_file, 1, child.stdout_pipe, out_theirs));
  ZANDREL_TRY(plan_output(s, cmd.stderr_sink, cmd.stderr_file, 2, child.stderr_pipe, err_theirs));

  // argv[0] is the path. argv points into argv_store, so the strings must outlive the posix_spawn
  // call.
  std::vector<std::string> argv_store;
  argv_store.push_back(cmd.path);
  argv_store.insert(argv_store.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = build_environment(cmd);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.path.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  // posix_spawn returns an error number rather than setting errno. The Child still has no PID
  // here, so its destructor kills nothing, and its pipe ends are closed.
  if (rc != 0) return error(os_error_text(rc));
  child.pid_ = pid;
  // Held from the start: the child cannot be reaped by anyone else, so the
  // PID still names it.
  child.pidfd_.reset(open_pidfd(pid));
  return child;
}

Result<Completed> run(const Command& cmd, const RunLimits& limits) {
  ZANDREL_ASSIGN(Child child, spawn(cmd));
  Completed done;
  const auto started = std::chrono::steady_clock::now();
  std::size_t input_pos = 0;
  // With nothing to send, the stdin pipe is closed at once, so the child reads end of file
  // immediately.
  if (child.stdin_pipe.valid() && limits.stdin_data.empty()) child.stdin_pipe.reset();
  // A non-blocking write returns short or with EAGAIN when the pipe is full, instead of stalling
  // the loop while output waits to be read.
  if (child.stdin_pipe.valid()) ::fcntl(child.stdin_pipe.get(), F_SETFL, O_NONBLOCK);

  char buf[65536];
  while (child.stdout_pipe.valid() || child.stderr_pipe.valid() || child.stdin_pipe.valid()) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (child.stdout_pipe.valid()) idx_out = n, fds[n++] = {child.stdout_pipe.get(), POLLIN, 0};
    if (child.stderr_pipe.valid()) idx_err = n, fds[n++] = {child.stderr_pipe.get(), POLLIN, 0};
    if (child.stdin_pipe.valid()) idx_in = n, fds[n++] = {child.stdin_pipe.get(), POLLOUT, 0};
    int timeout_ms = -1;
    if (limits.deadline) {
      // The time left is the deadline minus the time elapsed since the start: with 5000 ms allowed
      // and 1200 ms gone, poll waits at most 3800 ms.
      auto left = *limits.deadline -
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) {
        done.timed_out = true;
        break;
      }
      timeout_ms = static_cast<int>(left.count());
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return error("poll child output: " + os_error_text(errno));
    }
    if (r == 0) continue;  // the deadline check above decides
    // POLLHUP and POLLERR are read as well, so end of file is seen. A read of zero, or a failure
    // other than EINTR, closes that pipe. Only up to cap bytes are kept: with 90 bytes kept, a cap
    // of 100 and 50 bytes read, 10 are appended while the total grows by 50.
    auto drain = [&](int idx, Fd& pipe, std::string& keep, std::uint64_t& total, std::uint64_t cap) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(pipe.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) return;
      if (got <= 0) {
        pipe.reset();
        return;
      }
      total += static_cast<std::uint64_t>(got);
      if (keep.size() < cap)
        keep.append(buf, std::min<std::uint64_t>(static_cast<std::uint64_t>(got), cap - keep.size()));
    };
    drain(idx_out, child.stdout_pipe, done.out, done.out_total, limits.stdout_keep);
    drain(idx_err, child.stderr_pipe, done.err, done.err_total, limits.stderr_keep);
    if (idx_in >= 0 && fds[idx_in].revents) {
      if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
        child.stdin_pipe.reset();
      } else {
        std::string_view rest = std::string_view(limits.stdin_data).substr(input_pos);
        ssize_t w = ::write(child.stdin_pipe.get(), rest.data(), rest.size());
        if (w > 0) input_pos += static_cast<std::size_t>(w);
        // EAGAIN and EINTR keep the pipe open for the next POLLOUT. Any other error, or all input
        // written, closes it, so the child sees end of file.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || input_pos >= limits.stdin_data.size())
          child.stdin_pipe.reset();
      }
    }
    // The ceiling is compared with the total read, dropped bytes included, not with what was kept.
    if (limits.stdout_kill_at && done.out_total >= *limits.stdout_kill_at) {
      done.output_limit_reached = true;
      break;
    }
  }
  // With the read ends closed, a child still writing gets SIGPIPE at its default disposition,
  // instead of blocking on a full pipe.
  child.stdin_pipe.reset();
  child.stdout_pipe.reset();
  child.stderr_pipe.reset();
  // Without a deadline, this block is skipped and the blocking wait below is used.
  if (!done.timed_out && !done.output_limit_reached && limits.deadline) {
    // A child that closed its pipes may still run: the deadline bounds the
    // wait for its end too.
    const auto left = *limits.deadline -
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ZANDREL_ASSIGN(auto ended, child.wait_for(std::max(left, std::chrono::milliseconds(0))));
    if (ended) {
      done.status = *ended;
      return done;
    }
    done.timed_out = true;
  }
  // A child that is timed out or over its ceiling is killed before the reap, and its status then
  // reflects the SIGKILL.
  if (done.timed_out || done.output_limit_reached) ZANDREL_TRY(child.kill());
  ZANDREL_ASSIGN(done.status, child.wait());
  return done;
}

}  // namespace zandrel
