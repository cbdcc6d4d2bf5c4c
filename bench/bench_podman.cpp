// Podman call overhead: journaled `create` requests against the instant
// Podman stand-in, compared with the very same Podman invocations (recorded by
// the stand-in) run back to back by a plain program through the project's
// process runner, under /usr/bin/timeout as the daemon runs them. Prints the
// ratio and the daemon's own CPU time per request. Needs root (a private
// mount namespace binds the stand-in over /usr/bin/podman).
//
//   bench_podman [REQUESTS]     (default 300)
#include "support.h"

#include "host/paths.h"
#include "host/commands.h"
#include "common/process.h"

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
    for (int i = 0; i < warm; ++i) request(daemon.socket(), create_request(i));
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
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = warm_calls; i < all_calls; ++i) run_plainly(calls[i], scratch);
  const double plain_seconds = seconds_since(start);

  const double per_request = static_cast<double>(all_calls - warm_calls) / n;
  std::printf("Podman call overhead (%d journaled creates, instant Podman stand-in)\n", n);
  std::printf("  %-36s %8.2f ms/request (%.1f Podman calls each)\n", "daemon, journaled create", daemon_seconds * 1e3 / n,
              per_request);
  std::printf("  %-36s %8.2f ms/request\n", "same invocations, plain program", plain_seconds * 1e3 / n);
  std::printf("  %-36s %8.3f (daemon adds %.1f %%)\n", "ratio daemon/plain", daemon_seconds / plain_seconds,
              (daemon_seconds / plain_seconds - 1) * 100);
  std::printf("  %-36s %8.3f ms/request\n", "daemon's own CPU time",
              std::chrono::duration<double, std::milli>(daemon_cpu).count() / n);
  return 0;
}
