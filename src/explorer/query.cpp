/*
 * Runs a podman command, possibly nested through exec hops into the first `parents` entries of
 * `path`, and returns its standard output parsed as JSON. The child is spawned with stdout
 * captured, and a DrainThread takes that pipe before the parent waits. Exit status, output size
 * and strict UTF-8 are judged only after both the wait and the join have finished.
 */
#include "common/host.h"
#include "common/host_commands.h"
#include "common/process.h"
#include "common/text.h"
#include "explorer/explorer.h"
#include "inventory/drain.h"

namespace zandrel::explorer {
namespace {
// One bound for the whole nested chain, and a short grace before the KILL.
constexpr unsigned kBound = 10;
constexpr unsigned kKillAfter = 2;
}  // namespace

Result<json> query(const std::vector<std::string>& path, std::size_t parents, const std::vector<std::string>& args) {
  host::Args podman_args;
  // Each hop appends an exec into path[i]. The double bound means a `parents` larger than the path
  // uses the whole path. For example, path {a,b,c} with parents 2 gives exec-in a, exec-in b, then
  // args.
  for (std::size_t i = 0; i < parents && i < path.size(); ++i) {
    const auto hop = host::podman_args::exec_in(path[i]);
    podman_args.insert(podman_args.end(), hop.begin(), hop.end());
  }
  podman_args.insert(podman_args.end(), args.begin(), args.end());

  // bounded_by_timeout wraps the outermost podman invocation, so the single kBound limit covers
  // every nested hop at once.
  Command cmd(host::kTimeout, host::bounded_by_timeout(kBound, kKillAfter, host::kPodman, podman_args));
  cmd.unset(host::kInvocationId);
  cmd.stdin_mode = Stdin::inherit;
  cmd.stdout_sink = Sink::capture;
  cmd.stderr_sink = Sink::discard;
  ZANDREL_ASSIGN(Child child, spawn(cmd));
  if (!child.stdout_pipe.valid()) return error("Observation pipe unavailable");
  inventory::DrainThread reader(std::move(child.stdout_pipe));

  // The wait comes after the reader is started and before join, so the child's output is taken
  // from the pipe while it runs.
  auto status = child.wait();
  if (!status.ok()) {
    // The child is gone or unwaitable; the reader ends when the pipe closes.
    reader.abandon();
    return std::move(status).error();
  }
  auto output = reader.join();
  if (!output.ok()) return error("Observation reader failed");
  // Exit status is checked only after join, so the reader has finished before any error return on
  // this path.
  if (!status->success()) return error("Podman observation unavailable or timed out; no workload start requested");
  // The limit is judged on `total`, the count of everything read, not on the bytes that were kept.
  if (output->total > kOutputLimit) return error("Observation exceeds size limit");
  ZANDREL_ASSIGN(std::string text, strict_utf8(output->bytes));
  return parse_json(text);
}

}  // namespace zandrel::explorer
