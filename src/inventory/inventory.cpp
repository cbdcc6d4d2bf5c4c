/*
 * Lists all containers by running podman ps with JSON output. Both outputs are drained on their
 * own threads while the loop polls for the exit under the kDeadline bound. The parsed list is
 * returned beside the store's label.
 */
#include "inventory/inventory.h"

#include "common/host.h"
#include "common/process.h"
#include "common/text.h"
#include "inventory/drain.h"

#include <chrono>
#include <thread>

namespace zandrel::inventory {
namespace {
constexpr auto kDeadline = std::chrono::seconds(15);
constexpr auto kPollInterval = std::chrono::milliseconds(50);
}  // namespace

Result<json> report() {
  Command cmd(host::kPodman, {"ps", "--all", "--format", "json"});
  cmd.stdin_mode = Stdin::inherit;
  ZANDREL_ASSIGN(Child child, spawn(cmd));
  // Draining both pipes concurrently keeps Podman from blocking on a full pipe while the loop only
  // polls.
  DrainThread out(std::move(child.stdout_pipe));
  DrainThread err(std::move(child.stderr_pipe));

  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::optional<WaitStatus> status;
  for (;;) {
    ZANDREL_ASSIGN(status, child.try_wait());
    if (status) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // On timeout Podman is killed and reaped, and the drain threads are abandoned rather than
      // joined.
      ZANDREL_TRY(child.kill());
      ZANDREL_TRY(child.wait());
      out.abandon();
      err.abandon();
      return error("Podman inventory timeout");
    }
    std::this_thread::sleep_for(kPollInterval);
  }

  auto out_bytes = out.join();
  if (!out_bytes) return error("Output reader failed");
  auto err_bytes = err.join();
  if (!err_bytes) return error("Error reader failed");
  // A nonzero exit reports standard error's text; the output is parsed only after a successful
  // exit.
  if (!status->success()) return error("Podman failed: " + lossy_utf8(err_bytes->bytes));
  ZANDREL_ASSIGN(json containers, parse_json(out_bytes->bytes));
  return json{{"containers", std::move(containers)}, {"store", "default rootful Podman"}};
}

}  // namespace zandrel::inventory
