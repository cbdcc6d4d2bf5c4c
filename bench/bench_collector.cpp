// Plan cost: garbage_collect_plan on a state holding N reservations and N
// restore claims (half of each open or unresolved, half settled), against
// the empty state, for the default and the largest candidate bound. The
// number of candidates examined is bounded; the rows read to find them are
// not, and this shows what that costs. Needs root (the instant Podman
// stand-in is bound in a private mount namespace).
//
//   bench_collector [ROUNDS] [LARGEST]     (default 20 rounds, sizes up to 10000)
#include "support.h"

#include "common/sqlite.h"
#include "store/state.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace zandrel;
using namespace zandrel::bench;

namespace {

json plan_request(std::uint64_t n, std::uint64_t max_candidates) {
  return json{{"operation", "garbage_collect_plan"},
              {"operation_id", operation_id("plan", n)},
              {"authorization_ref", "bench"},
              {"max_candidates", max_candidates}};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::uint64_t largest = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  if (auto s = enter_standin_namespace(BENCH_STANDIN_PATH); !s) {
    std::fprintf(stderr, "bench_collector: %s\n", s.error().message.c_str());
    return 1;
  }
  const std::uint64_t bounds[] = {20, 100};
  std::vector<std::uint64_t> sizes{0};
  for (std::uint64_t s = 1000; s <= largest; s *= 10) sizes.push_back(s);

  std::printf("garbage_collect_plan cost (milliseconds per plan, mean of %d plans)\n", rounds);
  std::printf("  %-40s %12s %12s\n", "reservations and claims (half open)", "20 examined", "100 examined");
  std::uint64_t n = 0;
  for (std::uint64_t size : sizes) {
    const std::string dir = temp_dir("collector");
    auto daemon = daemon_on_filled_state(ZANDRELD_PATH, "bench_collector", dir,
                                         [&](const db::Connection& db) { return fill_migration_rows(db, size); });
    std::printf("  %-40llu", static_cast<unsigned long long>(size));
    for (std::uint64_t bound : bounds) {
      json first = request(daemon->socket(), plan_request(++n, bound));  // warm-up, and the figures' context
      const auto start = std::chrono::steady_clock::now();
      for (int r = 0; r < rounds; ++r) request(daemon->socket(), plan_request(++n, bound));
      std::printf(" %12.2f", seconds_since(start) * 1e3 / rounds);
      if (first["data"]["counts"]["examined"].get<std::uint64_t>() > bound) std::printf("(over bound!)");
    }
    std::printf("\n");
    std::filesystem::remove_all(dir);
  }
  return 0;
}
