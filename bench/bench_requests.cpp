// Request overhead: requests per second of `identity` and `capabilities`
// through the daemon's socket, one client after another, against the floor
// program doing only the irreducible work of one request. Prints the rates
// and the ratio daemon/floor.
//
//   bench_requests [REQUESTS]     (default 3000 per measurement)
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace zandrel;
using namespace zandrel::bench;

namespace {

double rate(const std::string& socket, const json& req, int n) {
  for (int i = 0; i < 50; ++i) request(socket, req);  // warm-up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) request(socket, req);
  return n / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 3000;

  const std::string floor_dir = temp_dir("floor");
  Server floor(BENCH_FLOOR_PATH, {floor_dir + "/api.sock", floor_dir + "/floor.sqlite"}, {}, floor_dir + "/api.sock");
  if (!floor.problem().empty()) {
    std::fprintf(stderr, "bench_requests: %s\n", floor.problem().c_str());
    return 1;
  }
  const std::string dir = temp_dir("requests");
  Server daemon(ZANDRELD_PATH, {}, {{"ZANDREL_STATE_DIR", dir + "/state"}, {"ZANDREL_SOCKET", dir + "/api.sock"}},
                dir + "/api.sock");
  if (!daemon.problem().empty()) {
    std::fprintf(stderr, "bench_requests: %s\n", daemon.problem().c_str());
    return 1;
  }

  const double floor_rate = rate(floor.socket(), json{{"operation", "identity"}}, n);
  const double identity_rate = rate(daemon.socket(), json{{"operation", "identity"}}, n);
  const double capabilities_rate = rate(daemon.socket(), json{{"operation", "capabilities"}}, n);

  std::printf("request overhead (%d sequential requests each, one client)\n", n);
  std::printf("  %-28s %10.0f req/s\n", "floor (accept, line, insert)", floor_rate);
  std::printf("  %-28s %10.0f req/s   ratio to floor %.2f\n", "identity", identity_rate, identity_rate / floor_rate);
  std::printf("  %-28s %10.0f req/s   ratio to floor %.2f\n", "capabilities", capabilities_rate,
              capabilities_rate / floor_rate);
  return 0;
}
