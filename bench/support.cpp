/*
 * Helpers the benchmark programs share. Server forks and execs a program with extra environment
 * variables, polls its Unix socket until it accepts a connection, and kills it on destruction.
 * round_trip and request send one line to that socket and read the reply. cpu_time and memory read
 * a process's figures from /proc, while road_request, universe and operation_id build numbered
 * requests. daemon_on_filled_state ties these together: a caller's fill function writes into a
 * fresh state database, which is closed before the daemon is started on that directory; the
 * program exits if either step fails.
 */
#include "support.h"

#include "api/client.h"
#include "common/text.h"
#include "store/state.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zandrel::bench {

Server::Server(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env, const std::string& socket)
    : socket_(socket) {
  pid_ = ::fork();
  // The child first sets the given variables over its inherited environment. It then reads from
  // /dev/null, discards standard output and writes standard error to the socket path plus
  // ".stderr". Finally it execs `program` with the program path as argv[0]; 127 is its exit status
  // when exec fails.
  if (pid_ == 0) {
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    int null = ::open("/dev/null", O_RDWR);
    int err = ::open((socket + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // The parent polls up to 400 times, 25 ms apart, which gives start-up about ten seconds. A child
  // that already exited is reaped and pid_ is cleared, so the destructor sends no kill. problem_
  // stays empty on success.
  for (int i = 0; i < 400; ++i) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      problem_ = program + " exited during start-up (see " + socket + ".stderr)";
      return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed and at most sun_path minus one byte is copied, so the path stays
    // NUL-terminated; a longer path is cut short.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // connect succeeds only once the server listens on the path; a missing socket file or a
    // refused connection means trying again.
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);  // the server answers this empty connection and moves on
    if (up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  problem_ = program + " did not answer on " + socket;
}

Server::~Server() {
  // pid_ is -1 when the child was already reaped during start-up. Otherwise SIGKILL followed by
  // waitpid reaps the child so it leaves no zombie.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string round_trip(const std::string& socket, const std::string& line) {
  auto reply = api::round_trip(socket, line);
  // A transport error becomes an empty string, which request then fails to parse.
  return reply.ok() ? std::move(reply).value() : std::string();
}

json request(const std::string& socket, const json& req, bool must_succeed) {
  const std::string raw = round_trip(socket, dump_compact(req));
  auto parsed = parse_json(raw);
  // A reply counts as success only when it parses and its ok member equals true. With must_succeed
  // false, an unparseable reply gives a default json and a parsed failure is returned unchanged.
  const json* ok = parsed ? member(*parsed, "ok") : nullptr;
  if (must_succeed && (!ok || *ok != true)) {
    std::cerr << "bench: request " << dump_compact(req) << " was answered " << raw << "\n";
    std::exit(1);
  }
  if (!parsed) return json();
  return std::move(parsed).value();
}

std::chrono::nanoseconds cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  long long on_cpu = 0;
  in >> on_cpu;
  return std::chrono::nanoseconds(on_cpu);
}

Memory memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string key;
  std::uint64_t value;
  std::string line;
  // Status lines look like "VmRSS:   1234 kB"; the key keeps its colon and the unit is never read,
  // so the figures are in KiB. Keys absent from the file leave their field at 0.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    fields >> key >> value;
    if (key == "VmRSS:") m.rss_kib = value;
    if (key == "VmHWM:") m.peak_kib = value;
  }
  return m;
}

std::string temp_dir(const std::string& tag) {
  std::string pattern = "/tmp/zandrel-bench-" + tag + "-XXXXXX";
  // mkdtemp replaces the six X characters in place and creates the directory with mode 0700;
  // failure ends the program.
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

Status enter_standin_namespace(const std::string& standin) {
  // The order is needed. A new mount namespace comes first; then every mount is made private
  // recursively, so the bind below does not propagate to the host's namespace; then `standin` is
  // bound over /usr/bin/podman. Processes forked afterwards inherit the namespace.
  if (::unshare(CLONE_NEWNS) != 0) return error(std::string("unshare the mount namespace: ") + std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return error(std::string("make mounts private: ") + std::strerror(errno));
  if (::mount(standin.c_str(), "/usr/bin/podman", nullptr, MS_BIND, nullptr) != 0)
    return error(std::string("bind the Podman stand-in over /usr/bin/podman: ") + std::strerror(errno));
  return ok_status();
}

std::string universe(std::uint64_t n) {
  char text[40];
  // n fills the last twelve hex digits, so universe(255) ends in 0000000000ff. The 40-byte buffer
  // holds the 36-character result and its terminator.
  std::snprintf(text, sizeof text, "3f2c8a4e-1b7d-4c9e-a2f0-%012llx", static_cast<unsigned long long>(n));
  return text;
}

std::string operation_id(const std::string& tag, std::uint64_t n) { return tag + "-" + std::to_string(n); }

// migration_status carries only the operation and universe, and garbage_collect_plan carries no
// universe. Every other operation adds universe_uuid plus its branch's fields. Host numbers start
// at 2^44 and authorization numbers at 2^45 + u, far above run-sized u, so they never equal
// universe(u) for small u.
json road_request(const std::string& operation, const std::string& operation_id, std::uint64_t u) {
  if (operation == "migration_status") return json{{"operation", operation}, {"universe_uuid", universe(u)}};
  json r{{"operation", operation}, {"operation_id", operation_id}, {"authorization_ref", "bench"}};
  if (operation == "garbage_collect_plan") return r;
  r["universe_uuid"] = universe(u);
  if (operation == "migration_preflight") {
    r["container_id"] = std::string(64, 'c');
    r["image"] = "sha256:" + std::string(64, 'a');
    r["source_host_uuid"] = universe(1ull << 44);
    r["destination_host_uuid"] = universe((1ull << 44) + 1);
  } else if (operation == "migration_authorize_transfer") {
    r["checkpoint_operation_id"] = "ckpt-" + operation_id;
    r["destination_host_uuid"] = universe((1ull << 44) + 1);
  } else if (operation == "migration_release" || operation == "migration_abandon") {
    r["checkpoint_operation_id"] = "ckpt-" + operation_id;
  } else if (operation == "migration_destination_preflight" || operation == "migration_restore_abort") {
    r["authorization_id"] = universe((1ull << 45) + u);
  }
  return r;
}

Status fill_migration_rows(const db::Connection& db, std::uint64_t rows) {
  // Each statement is prepared once and reset before each row is bound. All rows go into one
  // transaction, committed only after the last row; an error returned by ZANDREL_TRY leaves before
  // the commit.
  ZANDREL_ASSIGN(auto tx, db::Transaction::begin(db));
  ZANDREL_ASSIGN(auto reservation, db::Statement::prepare(db,
                                                          "INSERT INTO migration_reservations VALUES(?1,?2,?3,"
                                                          "'img','h','d','t',?4,?5,?5,NULL)"));
  ZANDREL_ASSIGN(auto claim, db::Statement::prepare(db,
                                                    "INSERT INTO migration_restore_claims VALUES(?1,?2,?3,'h','s',"
                                                    "'src','c','img',?4,NULL,?5,?5,NULL,NULL,NULL)"));
  // Row i takes universe numbers 2^42+i, 2^43+i and 2^41+i, so keys differ per row. Odd rows get
  // released and not_restored, even rows checkpointed and restore_failed; i also serves as the
  // timestamp.
  for (std::uint64_t i = 0; i < rows; ++i) {
    const auto at = static_cast<std::int64_t>(i);
    ZANDREL_TRY(reservation.reset());
    ZANDREL_TRY(reservation
                    .bind_all(universe((1ull << 42) + i), operation_id("ckpt", i), std::string(64, 'a'),
                              i % 2 ? "released" : "checkpointed", at)
                    .run());
    ZANDREL_TRY(claim.reset());
    ZANDREL_TRY(claim
                    .bind_all(universe((1ull << 43) + i), operation_id("rst", i), universe((1ull << 41) + i),
                              i % 2 ? "not_restored" : "restore_failed", at)
                    .run());
  }
  return tx.commit();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::unique_ptr<Server> daemon_on_filled_state(const char* daemon_path, const std::string& who, const std::string& dir,
                                               const std::function<Status(const db::Connection&)>& fill) {
  // The store directory is the one passed to the daemon as ZANDREL_STANDIN_DIR.
  std::filesystem::create_directories(dir + "/store");
  {
    // opened is destroyed at the closing brace, which closes the database before the daemon opens
    // the same state directory.
    auto opened = store::open_state(dir + "/state");
    if (!opened || !fill(opened->db)) {
      std::fprintf(stderr, "%s: cannot prefill %s\n", who.c_str(), dir.c_str());
      std::exit(1);
    }
  }
  auto daemon = std::make_unique<Server>(
      daemon_path, std::vector<std::string>{},
      std::vector<std::pair<std::string, std::string>>{{"ZANDREL_STATE_DIR", dir + "/state"},
                                                       {"ZANDREL_SOCKET", dir + "/api.sock"},
                                                       {"ZANDREL_STANDIN_DIR", dir + "/store"}},
      dir + "/api.sock");
  // problem() is empty only when the socket accepted a connection during start-up.
  if (!daemon->problem().empty()) {
    std::fprintf(stderr, "%s: %s\n", who.c_str(), daemon->problem().c_str());
    std::exit(1);
  }
  return daemon;
}

}  // namespace zandrel::bench
