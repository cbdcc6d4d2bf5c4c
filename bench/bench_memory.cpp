// Memory: the daemon's resident size (steady, VmRSS) and its peak (VmHWM)
// after 1,000 and after 100,000 requests of a mix that covers the log, the
// reports, validation refusals, journaled attempts that reach Podman (the
// instant stand-in) and the migration road's requests (status, collection
// plans, and preflights, authorizations, releases and aborts refused). Needs root for the stand-in's mount namespace.
//
//   bench_memory [REQUESTS]     (default 100000; the first figure is at 1000)
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace zandrel;
using namespace zandrel::bench;

namespace {

json mix(std::uint64_t n) {
  switch (n % 20) {
    case 0:
    case 10:
      return json{{"operation", "start"},
                  {"operation_id", operation_id("start", n)},
                  {"universe_uuid", universe(n)},
                  {"authorization_ref", "bench"},
                  {"observe_seconds", 0}};
    case 1:
    case 11:
      return json{{"operation", "capabilities"}};
    case 2:
    case 12:
      return json{{"operation", "observations"}};
    case 3:
      return json{{"operation", "create"},
                  {"operation_id", "x"},
                  {"universe_uuid", "not-a-uuid"},
                  {"authorization_ref", "bench"}};
    case 4:
      return json{{"operation", "no_such_operation"}, {"padding", std::string(2000, 'p')}};
    case 5:
      return road_request("migration_status", "", n);
    case 6:
      return road_request("migration_preflight", operation_id("preflight", n), n);
    case 7:
      return road_request("migration_authorize_transfer", operation_id("auth", n), n);
    case 8:
      return road_request("migration_release", operation_id("release", n), n);
    case 9:
      return road_request("migration_destination_preflight", operation_id("dpre", n), n);
    case 13:
      return road_request("migration_restore_abort", operation_id("abort", n), n);
    case 14:
      return road_request("garbage_collect_plan", operation_id("plan", n), n);
    default:
      return json{{"operation", "identity"}};
  }
}

double mib(std::uint64_t kib) { return kib / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  if (auto s = enter_standin_namespace(BENCH_STANDIN_PATH); !s) {
    std::fprintf(stderr, "bench_memory: %s\n", s.error().message.c_str());
    return 1;
  }
  const std::string dir = temp_dir("memory");
  std::filesystem::create_directories(dir + "/store");
  Server daemon(ZANDRELD_PATH, {},
                {{"ZANDREL_STATE_DIR", dir + "/state"},
                 {"ZANDREL_SOCKET", dir + "/api.sock"},
                 {"ZANDREL_STANDIN_DIR", dir + "/store"}},
                dir + "/api.sock");
  if (!daemon.problem().empty()) {
    std::fprintf(stderr, "bench_memory: %s\n", daemon.problem().c_str());
    return 1;
  }
  // Figures at start-up, after 1,000 and 10,000 requests and then every
  // 25,000: a leak keeps growing, a cache levels off.
  std::vector<std::pair<std::uint64_t, Memory>> figures{{0, memory(daemon.pid())}};
  for (std::uint64_t n = 1; n <= total; ++n) {
    if (round_trip(daemon.socket(), dump_compact(mix(n))).empty()) {
      std::fprintf(stderr, "bench_memory: request %llu got no reply\n", static_cast<unsigned long long>(n));
      return 1;
    }
    if (n == 1000 || n == 10000 || n % 25000 == 0 || n == total) figures.emplace_back(n, memory(daemon.pid()));
  }
  std::printf(
      "memory of the daemon (mix: identity, capabilities, observations, refusals, journaled starts, "
      "migration status, preflights, authorizations, releases, aborts, collection plans; target < 16 MiB)\n");
  const Memory base = figures[1].second;  // after 1,000 requests
  for (const auto& [n, m] : figures) {
    std::printf("  after %7llu requests %8.1f MiB steady %8.1f MiB peak", static_cast<unsigned long long>(n),
                mib(m.rss_kib), mib(m.peak_kib));
    if (n > 1000)
      std::printf("   %+5.1f %% steady, %+5.1f %% peak since 1,000",
                  (static_cast<double>(m.rss_kib) / base.rss_kib - 1) * 100,
                  (static_cast<double>(m.peak_kib) / base.peak_kib - 1) * 100);
    std::printf("\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
