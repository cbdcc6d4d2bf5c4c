#pragma once
// What the benchmark programs share: a daemon (or the floor program) started
// on a private state directory and socket, a client that sends one request
// line and reads the reply, the measurements read from /proc, and the private
// mount namespace in which /usr/bin/podman is the instant stand-in.
//
// Benchmarks print figures; none of them judges a figure.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::bench {

// A served program (zandreld or the floor) on `socket`, killed on destruction.
class Server {
 public:
  Server(const std::string& program, const std::vector<std::string>& args,
         const std::vector<std::pair<std::string, std::string>>& env, const std::string& socket);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Empty when the program answers on its socket; otherwise why not.
  const std::string& problem() const { return problem_; }
  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }

 private:
  pid_t pid_ = -1;
  std::string socket_, problem_;
};

// zandreld with the Podman stand-in (its store under `dir`/store) on the
// state directory `dir`/state, which `fill` prepared before the daemon
// opened it. A failure of either ends the program with `who` and the reason.
std::unique_ptr<Server> daemon_on_filled_state(const char* daemon_path, const std::string& who, const std::string& dir,
                                               const std::function<Status(const db::Connection&)>& fill);

// One connection: writes `line` + "\n" and reads the reply until the server
// closes. Empty when the server could not be reached.
std::string round_trip(const std::string& socket, const std::string& line);
// The reply parsed; prints it and exits when it is not JSON or not ok and
// `must_succeed` is set (a benchmark of a failing request measures nothing).
json request(const std::string& socket, const json& req, bool must_succeed = true);

// Time the process has spent on a CPU, from /proc/<pid>/schedstat.
std::chrono::nanoseconds cpu_time(pid_t pid);
struct Memory {
  std::uint64_t rss_kib = 0;   // VmRSS
  std::uint64_t peak_kib = 0;  // VmHWM
};
Memory memory(pid_t pid);

// A new empty directory below /tmp.
std::string temp_dir(const std::string& tag);

// Moves this process into a private mount namespace in which /usr/bin/podman
// is `standin`; every child started later sees the same. Needs root.
Status enter_standin_namespace(const std::string& standin);

// A request of the migration road with every field `operation` needs, for
// the universe numbered `u` (status and the collection plan ignore what
// they do not use). On the instant stand-in the status and the plan
// answer; the preflights, authorization, release and abort are refused
// (no running checkpointable container, handoff or reservation) after
// reading what they need.
json road_request(const std::string& operation, const std::string& operation_id, std::uint64_t u);

// Reservations and restore claims shaped like the daemon's own, `rows` of
// each, half open or unresolved and half settled; none of their containers
// exists.
Status fill_migration_rows(const db::Connection& db, std::uint64_t rows);

// "zandrel-" universe UUIDs and operation IDs numbered for a benchmark run.
std::string universe(std::uint64_t n);
std::string operation_id(const std::string& tag, std::uint64_t n);

double seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace zandrel::bench
