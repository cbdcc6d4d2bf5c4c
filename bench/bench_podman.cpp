// Journaled operations against their physical floor: journaled `create`
// requests against the instant Podman stand-in, compared with a plain program
// making the very same Podman invocations (recorded by the stand-in) through
// the project's process runner, under /usr/bin/timeout as the daemon runs
// them, and as many durable SQLite commits (a WAL database with SQLite's
// default synchronous setting, as the daemon's) as the daemon synced per
// create (counted by strace on warm-up requests). Prints the ratio and the
// daemon's own CPU time per request. Needs root (a private mount namespace
// binds the stand-in over /usr/bin/podman).
//
//   bench_podman [REQUESTS]     (default 300)
#include "support.h"

#include "common/process.h"
#include "host/commands.h"
#include "host/paths.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace zandrel;
using namespace zandrel::bench;

namespace {

const std::string kImage = "sha256:" + std::string(64, 'a');

json create_request(std::uint64_t n) {
  return json{{"operation", "create"},
              {"operation_id", operation_id("create", n)},
              {"universe_uuid", universe(n)},
              {"authorization_ref", "bench"},
              {"image", kImage},
              {"command", {"/bin/sleep", "1000"}}};
}

std::vector<std::vector<std::string>> logged_calls(const std::string& log) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) calls.push_back(json::parse(line).get<std::vector<std::string>>());
  return calls;
}

// The invocations as the daemon's Podman layer makes them: bounded by
// timeout, TMPDIR set, INVOCATION_ID removed, standard input empty.
void run_plainly(const std::vector<std::string>& args, const std::string& scratch) {
  Command cmd(host::kTimeout, host::bounded_by_timeout(30, 5, host::kPodman, args));
  cmd.set("TMPDIR", scratch).unset(host::kInvocationId);
  auto done = run(cmd);
  if (!done) {
    std::fprintf(stderr, "bench_podman: %s\n", done.error().message.c_str());
    std::exit(1);
  }
}

// The sync calls `pid` makes while `work` runs, counted by strace attached to
// it (attachment is awaited through strace's own output file); -1 when strace
// cannot trace it.
long syncs_during(pid_t pid, const std::string& out, const std::function<void()>& work) {
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    ::execl("/usr/bin/strace", "strace", "-qq", "-f", "-e", "trace=fsync,fdatasync,sync_file_range", "-o", out.c_str(),
            "-p", std::to_string(pid).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // strace creates its output file once it is attached; a probe request
  // that syncs (every request logs its answer) then shows in it.
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) ::usleep(10000);
  ::usleep(200000);
  work();
  ::kill(tracer, SIGINT);
  int status = 0;
  ::waitpid(tracer, &status, 0);
  std::ifstream in(out);
  if (!in) return -1;
  long lines = 0;
  std::string line;
  while (std::getline(in, line))
    if (line.find("sync") != std::string::npos && line.find("resumed") == std::string::npos) ++lines;
  return lines;
}

// A WAL database with SQLite's default synchronous setting, as the daemon's,
// committing one small row per commit.
class Commits {
 public:
  explicit Commits(const std::string& path) {
    db_ = db::Connection::open(path).value();
    (void)db_.exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS rows(id INTEGER PRIMARY KEY, v TEXT)");
    insert_ = db::Statement::prepare(db_, "INSERT INTO rows(v) VALUES(?1)").value();
  }
  void commit() {
    (void)insert_.bind(1, "a journal row of a modest size, as the daemon's records are").run();
    (void)insert_.reset();
  }

 private:
  db::Connection db_;
  db::Statement insert_;
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 300;
  const int warm = 10;
  if (auto s = enter_standin_namespace(BENCH_STANDIN_PATH); !s) {
    std::fprintf(stderr, "bench_podman: %s\n", s.error().message.c_str());
    return 1;
  }
  const std::string dir = temp_dir("podman");
  const std::string store = dir + "/store-daemon", log = dir + "/calls.jsonl", scratch = dir + "/scratch";
  for (const auto& d : {store, scratch}) std::filesystem::create_directories(d);

  double daemon_seconds = 0;
  std::chrono::nanoseconds daemon_cpu{};
  std::size_t warm_calls = 0, all_calls = 0;
  double syncs_per_create = 0;
  {
    Server daemon(ZANDRELD_PATH, {},
                  {{"ZANDREL_STATE_DIR", dir + "/state"},
                   {"ZANDREL_SOCKET", dir + "/api.sock"},
                   {"ZANDREL_STANDIN_DIR", store},
                   {"ZANDREL_STANDIN_LOG", log}},
                  dir + "/api.sock");
    if (!daemon.problem().empty()) {
      std::fprintf(stderr, "bench_podman: %s\n", daemon.problem().c_str());
      return 1;
    }
    const long synced = syncs_during(daemon.pid(), dir + "/syncs.strace", [&] {
      for (int i = 0; i < warm; ++i) request(daemon.socket(), create_request(i));
    });
    if (synced <= 0) {
      std::fprintf(stderr, "bench_podman: strace could not count the daemon's syncs\n");
      return 1;
    }
    syncs_per_create = static_cast<double>(synced) / warm;
    warm_calls = logged_calls(log).size();
    const auto cpu_before = cpu_time(daemon.pid());
    const auto start = std::chrono::steady_clock::now();
    for (int i = warm; i < warm + n; ++i) request(daemon.socket(), create_request(i));
    daemon_seconds = seconds_since(start);
    daemon_cpu = cpu_time(daemon.pid()) - cpu_before;
  }

  // The same calls in the same order on a fresh store give the same answers.
  const auto calls = logged_calls(log);
  all_calls = calls.size();
  const std::string plain_store = dir + "/store-plain";
  std::filesystem::create_directories(plain_store);
  ::setenv("ZANDREL_STANDIN_DIR", plain_store.c_str(), 1);
  ::setenv("ZANDREL_STANDIN_LOG", (dir + "/calls-plain.jsonl").c_str(), 1);
  for (std::size_t i = 0; i < warm_calls; ++i) run_plainly(calls[i], scratch);
  // The commits are spread evenly over the calls, as the daemon's are over
  // its requests.
  Commits commits(dir + "/plain.sqlite");
  const double commits_per_call = syncs_per_create * n / static_cast<double>(all_calls - warm_calls);
  double owed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = warm_calls; i < all_calls; ++i) {
    run_plainly(calls[i], scratch);
    for (owed += commits_per_call; owed >= 1; owed -= 1) commits.commit();
  }
  const double plain_seconds = seconds_since(start);

  const double per_request = static_cast<double>(all_calls - warm_calls) / n;
  std::printf("journaled create against its floor (%d creates, instant Podman stand-in)\n", n);
  std::printf("  %-36s %8.2f ms/request (%.1f Podman calls each)\n", "daemon, journaled create",
              daemon_seconds * 1e3 / n, per_request);
  std::printf("  %-36s %8.2f ms/request (%.1f durable commits each)\n", "same invocations and commits, plain",
              plain_seconds * 1e3 / n, syncs_per_create);
  std::printf("  %-36s %8.3f (daemon adds %.1f %%; target <= 1.10)\n", "ratio daemon/plain",
              daemon_seconds / plain_seconds, (daemon_seconds / plain_seconds - 1) * 100);
  std::printf("  %-36s %8.3f ms/request\n", "daemon's own CPU time",
              std::chrono::duration<double, std::milli>(daemon_cpu).count() / n);
  return 0;
}
