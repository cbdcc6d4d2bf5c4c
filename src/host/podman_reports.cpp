/*
 * Starts the two report-side Podman calls and reads their output through reader threads.
 * inventory_listing runs the listing directly and waits on it against kInventoryDeadline, killing
 * and reaping the child when it runs over. nested_query puts one exec hop per parent container in
 * front of the arguments, runs the whole chain under a single timeout bound, and accepts only a
 * successful, size-checked UTF-8 JSON answer.
 */
#include "host/podman_reports.h"

#include "common/drain.h"
#include "common/process.h"
#include "common/text.h"
#include "host/paths.h"

#include <chrono>

namespace zandrel::host {

Result<InventoryListing> inventory_listing() {
  Command cmd(kPodman, podman_args::ps_all());
  cmd.stdin_mode = Stdin::inherit;
  ZANDREL_ASSIGN(Child child, spawn(cmd));
  // Both pipes are drained at the same time, so neither can fill up while the child is blocked
  // writing to the other.
  DrainThread out(std::move(child.stdout_pipe));
  DrainThread err(std::move(child.stderr_pipe));

  // Woken by the child's exit itself (its pidfd), not by a periodic look:
  // the listing is answered as soon as Podman is done.
  ZANDREL_ASSIGN(std::optional<WaitStatus> status,
                 child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kInventoryDeadline)));
  if (!status) {
    // The child is killed and reaped before the readers are abandoned, so no process is left
    // running past the deadline.
    ZANDREL_TRY(child.kill());
    ZANDREL_TRY(child.wait());
    out.abandon();
    err.abandon();
    return error("Podman inventory timeout");
  }

  auto out_bytes = out.join();
  if (!out_bytes) return error("Output reader failed");
  auto err_bytes = err.join();
  if (!err_bytes) return error("Error reader failed");
  return InventoryListing{status->success(), std::move(out_bytes->bytes), std::move(err_bytes->bytes)};
}

Result<json> nested_query(const std::vector<std::string>& path, std::size_t parents, const Args& args) {
  Args podman;
  // The `i < path.size()` check keeps an oversized `parents` within `path`. With path {a,b,c} and
  // parents 2, the exec hops for a and then b come before `args`.
  for (std::size_t i = 0; i < parents && i < path.size(); ++i) {
    const auto hop = podman_args::exec_in(path[i]);
    podman.insert(podman.end(), hop.begin(), hop.end());
  }
  podman.insert(podman.end(), args.begin(), args.end());

  Command cmd(kTimeout, bounded_by_timeout(kNestedQueryBound, kNestedQueryKillAfter, kPodman, podman));
  cmd.unset(kInvocationId);
  cmd.stdin_mode = Stdin::inherit;
  cmd.stdout_sink = Sink::capture;
  cmd.stderr_sink = Sink::discard;
  ZANDREL_ASSIGN(Child child, spawn(cmd));
  if (!child.stdout_pipe.valid()) return error("Observation pipe unavailable");
  DrainThread reader(std::move(child.stdout_pipe));

  // The output is read whole before the exit status is judged, so a failed run still joins its
  // reader thread before returning.
  auto status = child.wait();
  if (!status.ok()) {
    // The child is gone or unwaitable; the reader ends when the pipe closes.
    reader.abandon();
    return std::move(status).error();
  }
  auto output = reader.join();
  if (!output.ok()) return error("Observation reader failed");
  if (!status->success()) return error("Podman observation unavailable or timed out; no workload start requested");
  // The limit is judged on the reader's total count, not on the bytes it kept.
  if (output->total > kNestedQueryOutputLimit) return error("Observation exceeds size limit");
  ZANDREL_ASSIGN(std::string text, strict_utf8(output->bytes));
  return parse_json(text);
}

}  // namespace zandrel::host
