#pragma once
// The one way the daemon starts another program: absolute path, argument
// vector (never a shell), explicit environment edits, chosen standard
// streams, bounded capture and a deadline on the monotonic clock.

#include "common/files.h"
#include "common/result.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel {

// A wait status, kept raw: a normal exit and death by a signal stay apart.
struct WaitStatus {
  int raw = 0;

  bool success() const;                  // normal exit with code 0
  std::optional<int> exit_code() const;  // nullopt when killed by a signal
  std::optional<int> signal() const;     // the terminating signal, if any
  // "exit status: 1", or "signal: 9 (SIGKILL)" (+ " (core dumped)").
  std::string describe() const;
};

enum class Stdin { null, inherit, pipe };
enum class Sink { capture, discard, inherit, file };

struct Command {
  std::string path;               // absolute path of the program
  std::vector<std::string> args;  // arguments after argv[0]
  std::vector<std::string> env_unset;
  std::vector<std::pair<std::string, std::string>> env_set;
  Stdin stdin_mode = Stdin::null;
  Sink stdout_sink = Sink::capture;
  Sink stderr_sink = Sink::capture;
  int stdout_file = -1;  // with Sink::file; not owned
  int stderr_file = -1;
  bool own_process_group = false;  // the child leads a new process group

  Command(std::string p, std::vector<std::string> a = {}) : path(std::move(p)), args(std::move(a)) {}
  Command& unset(std::string name);
  Command& set(std::string name, std::string value);
};

// A started child, held by a pidfd as well as its PID, so that waiting can be
// bounded and a signal can never reach another process that reused the PID.
// Pipes exist for the streams that were piped or captured. A child that was
// never waited for is killed and reaped on destruction.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  Fd stdin_pipe, stdout_pipe, stderr_pipe;

  // Blocks until the child ends.
  Result<WaitStatus> wait();
  // nullopt while the child still runs.
  Result<std::optional<WaitStatus>> try_wait();
  // Blocks until the child ends or `limit` passes (nullopt then).
  Result<std::optional<WaitStatus>> wait_for(std::chrono::milliseconds limit);
  // SIGKILL to the child, or to its process group when it leads one.
  Status kill();
  // Forgets the child without reaping it (it stays a zombie until the
  // process ends or another wait collects it).
  void abandon() { pid_ = -1; }

 private:
  friend Result<Child> spawn(const Command&);
  pid_t pid_ = -1;
  Fd pidfd_;
  bool group_ = false;
};

// Starts the command. A program that cannot be started gives the operating
// system's error text. An argument or environment entry holding a NUL byte
// is refused before anything starts: the program would see it cut short.
Result<Child> spawn(const Command& cmd);

struct RunLimits {
  std::string stdin_data;  // written to the child when stdin is a pipe
  // Bytes kept of each captured stream; the rest is read and counted.
  std::uint64_t stdout_keep = UINT64_MAX;
  std::uint64_t stderr_keep = UINT64_MAX;
  // When the total read from standard output reaches this many bytes, the
  // child (or its group) is killed and `output_limit_reached` set.
  std::optional<std::uint64_t> stdout_kill_at;
  // Killed when still running after this long, whether or not it still
  // holds its output pipes open.
  std::optional<std::chrono::milliseconds> deadline;
};

struct Completed {
  WaitStatus status;
  std::string out, err;
  std::uint64_t out_total = 0, err_total = 0;
  bool timed_out = false;
  bool output_limit_reached = false;
};

// Starts the command, feeds its input, drains every captured stream
// concurrently (so neither pipe can fill and stall the child), and reaps it.
Result<Completed> run(const Command& cmd, const RunLimits& limits = {});

}  // namespace zandrel
