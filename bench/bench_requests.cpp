// Request overhead: requests per second of `identity` and `capabilities`
// through the daemon's socket, one client after another, against the floor
// program doing only the irreducible work of one request. Prints the rates
// and the ratio daemon/floor. The capabilities reply is large (and the daemon
// stores every reply), so it is also compared with a floor that writes and
// stores a reply of the same size.
//
//   bench_requests [REQUESTS]     (default 3000 per measurement)
#include "support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace zandrel;
using namespace zandrel::bench;

namespace {

// Requests per second of `n` sequential requests.
double rate(const std::string& socket, const json& req, int n) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) request(socket, req);
  return n / seconds_since(start);
}

// The size of the database as a reader sees it (its pages, the log's
// included).
double database_bytes(const std::string& path) {
  auto db = db::Connection::open_existing(path);
  if (!db) return 0;
  auto bytes = db::query_text(*db,
                              "SELECT CAST((SELECT page_count FROM pragma_page_count())*"
                              "(SELECT page_size FROM pragma_page_size()) AS TEXT)");
  return bytes && *bytes ? std::strtod((*bytes)->c_str(), nullptr) : 0.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 3000;

  const std::string dir = temp_dir("requests");
  Server daemon(ZANDRELD_PATH, {}, {{"ZANDREL_STATE_DIR", dir + "/state"}, {"ZANDREL_SOCKET", dir + "/api.sock"}},
                dir + "/api.sock");
  if (!daemon.problem().empty()) {
    std::fprintf(stderr, "bench_requests: %s\n", daemon.problem().c_str());
    return 1;
  }
  const std::size_t capabilities_bytes = round_trip(daemon.socket(), R"({"operation":"capabilities"})").size();
  Server floor(BENCH_FLOOR_PATH, {dir + "/floor.sock", dir + "/floor.sqlite"}, {}, dir + "/floor.sock");
  Server sized_floor(BENCH_FLOOR_PATH, {dir + "/sized.sock", dir + "/sized.sqlite", std::to_string(capabilities_bytes)},
                     {}, dir + "/sized.sock");
  for (const Server* s : {&floor, &sized_floor})
    if (!s->problem().empty()) {
      std::fprintf(stderr, "bench_requests: %s\n", s->problem().c_str());
      return 1;
    }

  // The three are measured in turns, in five blocks each, so that a busy
  // moment of a shared machine weighs on all of them alike; the median
  // block counts.
  const json identity{{"operation", "identity"}}, capabilities{{"operation", "capabilities"}};
  for (const Server* s : {&floor, &sized_floor, &daemon}) rate(s->socket(), identity, 50);  // warm-up
  const std::string database = dir + "/state/state.sqlite";
  const double start_bytes = database_bytes(database), requests_made = 2.0 * (n / 5 * 5);
  std::vector<double> floor_rates, sized_rates, identity_rates, capabilities_rates;
  std::chrono::nanoseconds identity_cpu{}, capabilities_cpu{}, floor_cpu{};
  for (int block = 0; block < 5; ++block) {
    auto floor_before = cpu_time(floor.pid());
    floor_rates.push_back(rate(floor.socket(), identity, n / 5));
    floor_cpu += cpu_time(floor.pid()) - floor_before;
    auto cpu = cpu_time(daemon.pid());
    identity_rates.push_back(rate(daemon.socket(), identity, n / 5));
    identity_cpu += cpu_time(daemon.pid()) - cpu;
    sized_rates.push_back(rate(sized_floor.socket(), identity, n / 5));
    cpu = cpu_time(daemon.pid());
    capabilities_rates.push_back(rate(daemon.socket(), capabilities, n / 5));
    capabilities_cpu += cpu_time(daemon.pid()) - cpu;
  }
  const auto micros_each = [&](std::chrono::nanoseconds cpu) { return cpu.count() / 1e3 / (n / 5 * 5); };
  const double floor_rate = median(floor_rates), sized_rate = median(sized_rates),
               identity_rate = median(identity_rates), capabilities_rate = median(capabilities_rates);

  std::printf("request overhead (%d sequential requests each in 5 alternating blocks, one client; medians)\n", n);
  std::printf("  %-28s %10.0f req/s                                  floor CPU %.0f us/request\n",
              "floor (accept, line, insert)", floor_rate, micros_each(floor_cpu));
  std::printf("  %-28s %10.0f req/s   ratio to floor %.2f (target >= 0.8)   daemon CPU %.0f us/request\n", "identity",
              identity_rate, identity_rate / floor_rate, micros_each(identity_cpu));
  std::printf("  %-28s %10.0f req/s   ratio to floor %.2f   daemon CPU %.0f us/request\n", "capabilities",
              capabilities_rate, capabilities_rate / floor_rate, micros_each(capabilities_cpu));
  std::printf("  %-28s %10.0f req/s   (reply and stored row of %zu bytes, as capabilities)\n", "floor, same-size reply",
              sized_rate, capabilities_bytes);
  std::printf("  %-28s %10s          ratio to same-size floor %.2f (target >= 0.9)\n", "capabilities", "",
              capabilities_rate / sized_rate);

  // What each request leaves in the observation log: the row's stored
  // bytes by operation, and the database's growth over the whole run.
  auto db = db::Connection::open_existing(database);
  if (!db) return 0;
  auto rows = db::Statement::prepare(
      *db,
      "SELECT operation, COUNT(*), CAST(AVG(length(CAST(result AS BLOB))+length(operation)) AS TEXT) "
      "FROM observations GROUP BY operation ORDER BY operation");
  std::printf("observation log growth (every request's whole answer is kept)\n");
  std::printf("  %-28s %10.0f bytes/request over %.0f requests\n", "database file, all requests",
              (database_bytes(database) - start_bytes) / requests_made, requests_made);
  while (rows && *rows->step()) {
    const double bytes = std::strtod(rows->text(2)->c_str(), nullptr);
    std::printf("  %-28s %10.0f bytes/row      one request a second: %.0f MB/day\n", rows->text(0)->c_str(), bytes,
                bytes * 86400 / 1e6);
  }
  return 0;
}
