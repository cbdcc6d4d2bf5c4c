// The inventory on the machine's real Podman: `inventory` requests to the
// daemon against `podman ps --all --format json` run directly by a plain
// program, alternated round by round so both see the same store and load.
// Prints the mean wall time of each and their ratio. Needs root and Podman.
//
//   bench_inventory [ROUNDS]     (default 100)
#include "support.h"

#include "common/process.h"
#include "host/commands.h"
#include "host/paths.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace zandrel;
using namespace zandrel::bench;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  if (::access(host::kPodman, X_OK) != 0) {
    std::printf("inventory against podman ps: skipped (no %s)\n", host::kPodman);
    return 0;
  }
  const std::string dir = temp_dir("inventory");
  Server daemon(ZANDRELD_PATH, {}, {{"ZANDREL_STATE_DIR", dir + "/state"}, {"ZANDREL_SOCKET", dir + "/api.sock"}},
                dir + "/api.sock");
  if (!daemon.problem().empty()) {
    std::fprintf(stderr, "bench_inventory: %s\n", daemon.problem().c_str());
    return 1;
  }
  const json inventory = {{"operation", "inventory"}};
  double through_daemon = 0, direct = 0;
  for (int i = -3; i < rounds; ++i) {  // three rounds to warm both up
    auto start = std::chrono::steady_clock::now();
    request(daemon.socket(), inventory);
    const double d = seconds_since(start);
    start = std::chrono::steady_clock::now();
    auto done = run(Command(host::kPodman, host::podman_args::ps_all()));
    const double p = seconds_since(start);
    if (!done || !done->status.success()) {
      std::fprintf(stderr, "bench_inventory: podman ps failed\n");
      return 1;
    }
    if (i >= 0) through_daemon += d, direct += p;
  }
  std::printf(
      "inventory against podman ps --all --format json (real Podman, %d rounds): daemon %.1f ms, direct "
      "%.1f ms, ratio %.3f (target <= 1.05)\n",
      rounds, 1000 * through_daemon / rounds, 1000 * direct / rounds, through_daemon / direct);
  return 0;
}
