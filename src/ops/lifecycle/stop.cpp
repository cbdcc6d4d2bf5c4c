/*
 * Implements the verified stop of an owned universe container. stop checks ownership, then sorts
 * by state: stopped-like states return an already-stopped result at once, while anything other
 * than running or stopping is refused. On a retry it refuses a run whose StartedAt is not earlier
 * than the operation's first attempt. It then either sends the stop signal and polls
 * (leave_running) or runs Podman's stop, which escalates (kill). A fresh inspection must show no
 * active process and an unchanged StartedAt before stop_result builds the reply.
 */
#include "ops/lifecycle/stop.h"

#include "common/text.h"
#include "host/commands.h"
#include "host/container_state.h"
#include "host/podman.h"
#include "host/stop_signal.h"
#include "journal/records.h"
#include "ops/lifecycle/intervals.h"
#include "universe/ownership.h"

#include <chrono>
#include <thread>

namespace zandrel::lifecycle {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kStopped = "stopped";
constexpr const char* kAlreadyStopped = "none_already_stopped";
constexpr const char* kData = "stop does not remove the container, its filesystem or volumes";
using host::process_active;
using host::state_view;

// A container that can no longer be inspected is reported as observed null, so the failure still
// carries a detail object.
json view_or_null(const std::optional<json>& doc) { return doc ? state_view(*doc) : json(nullptr); }

// Checked in this order: an action other than kStopped (the already-stopped path) sent nothing,
// whatever on_timeout says.
std::string forced_evidence(std::string_view action, OnTimeout on_timeout, bool escalated) {
  if (action != kStopped) return "no signal was sent";
  if (on_timeout == OnTimeout::leave_running) return "only the stop signal was sent";
  return escalated ? "podman reported escalation to SIGKILL after the graceful timeout"
                   : "no escalation reported by podman";
}

// Sends the stop signal alone and waits up to the grace period for the
// application to end; an application that outlives it is left running.
Status signal_and_wait(const host::Podman& podman, const std::string& name, const std::string& signal,
                       std::uint64_t timeout_seconds, Clock::time_point began) {
  // Sends the container's own stop signal, never SIGKILL, bounded by the action bound rather than
  // the grace period.
  auto sent = podman.call(host::kPodmanActionBound, host::podman_args::kill(signal, name));
  if (!sent) {
    // The failure re-inspects so it reports the current state; forced is false because nothing
    // escalated.
    ZANDREL_ASSIGN(std::optional<json> now, podman.inspect(name));
    return failure("Stop signal failed: " + sent.error().message,
                   json{{"observed", view_or_null(now)}, {"forced", false}});
  }
  // The deadline counts from `began`, which the caller takes before the signal is sent, so the
  // kill call's time is part of the grace period: with 10 s and a 1 s kill call, about 9 s remain
  // for polling.
  const auto deadline = began + std::chrono::seconds(timeout_seconds);
  for (;;) {
    ZANDREL_ASSIGN(std::optional<json> seen, podman.inspect(name));
    // A vanished container is an error, not a success, since the stop can no longer be verified on
    // the run it was sent to.
    if (!seen) return error("Container disappeared during stop");
    if (!process_active(*seen)) return ok_status();
    // The deadline is checked only after the process check, so a process seen ended on the last
    // poll past the deadline still counts as stopped.
    if (Clock::now() >= deadline)
      return failure("Graceful stop did not complete within " + std::to_string(timeout_seconds) +
                         " s; container left running as requested by on_timeout=leave_running",
                     json{{"observed", state_view(*seen)},
                          {"stop_signal", signal},
                          {"graceful_timeout_seconds", timeout_seconds},
                          {"forced", false}});
    std::this_thread::sleep_for(kObservationInterval);
  }
}

// Podman's stop: the stop signal, then SIGKILL after the grace period.
// Returns whether Podman reported that escalation.
Result<bool> stop_or_kill(const host::Podman& podman, const std::string& name, std::uint64_t timeout_seconds) {
  // The command bound exceeds the grace period by the margin, so Podman has time to escalate to
  // SIGKILL and report it before the call is cut off; for example, 10 s gives 10 plus
  // kPodmanStopMargin.
  const unsigned bound = static_cast<unsigned>(timeout_seconds) + host::kPodmanStopMargin;
  ZANDREL_ASSIGN(host::PodmanRun run,
                 podman.run(bound, host::podman_args::stop(static_cast<unsigned>(timeout_seconds), name)));
  // Escalation is read from Podman's stderr before the exit status is checked, so a failed stop
  // also reports whether SIGKILL was reached.
  const bool escalated = lossy_utf8(run.err).find(host::kStopEscalatedMarker) != std::string::npos;
  if (run.status.success()) return escalated;
  ZANDREL_ASSIGN(std::optional<json> now, podman.inspect(name));
  return failure("Stop failed: " + host::podman_error({"stop"}, bound, run),
                 json{{"observed", view_or_null(now)}, {"escalation_reported", escalated}});
}

}  // namespace

std::string_view on_timeout_text(OnTimeout on_timeout) {
  return on_timeout == OnTimeout::kill ? "kill" : "leave_running";
}

json stop_result(const json& doc, const std::string& universe_uuid, std::string_view action,
                 std::uint64_t timeout_seconds, OnTimeout on_timeout, const json& signal, bool forced,
                 std::int64_t elapsed_ms) {
  // Forced is reported only under the kill policy; leave_running never escalates, even if a caller
  // passed true.
  const bool escalated = forced && on_timeout == OnTimeout::kill;
  json result = state_view(doc);
  result["status"] = "verified";
  result["operation"] = "stop";
  result["universe_uuid"] = universe_uuid;
  result["action"] = action;
  result["observed_state"] = host::observed_state(doc);
  result["stop_signal"] = signal;
  result["graceful_timeout_seconds"] = timeout_seconds;
  result["on_timeout"] = on_timeout_text(on_timeout);
  result["forced"] = escalated;
  result["forced_evidence"] = forced_evidence(action, on_timeout, escalated);
  result["elapsed_ms"] = elapsed_ms;
  result["data"] = kData;
  return result;
}

Result<json> stop(const journal::Context& ctx, const journal::Attempt& attempt, const StopRequest& request,
                  const universe::Lookup& inspection) {
  const std::string& universe_uuid = attempt.universe_uuid;
  if (!inspection) return error("Universe container not found");
  const json& doc = *inspection;
  // Ownership is proven before any state is read or any signal sent.
  ZANDREL_TRY(universe::owned(ctx.db, universe_uuid, doc, "Target"));

  // Example: "exited" yields action none_already_stopped, a null signal, forced false and elapsed
  // 0; "paused" falls through to the refusal below.
  const std::string state = host::status(doc);
  if (state == "exited" || state == "created" || state == "stopped")
    return stop_result(doc, universe_uuid, kAlreadyStopped, request.timeout_seconds, request.on_timeout, nullptr, false,
                       0);
  if (state != "running" && state != "stopping")
    return failure("Container state " + state + " is outside the stop contract", json{{"observed", state_view(doc)}});

  // Captured before anything is sent; it serves both the retry check and the same-run check after
  // the stop.
  const std::string before = host::started_at_text(doc);
  ZANDREL_ASSIGN(std::optional<std::int64_t> first_attempt,
                 journal::earlier_attempt(ctx.db, attempt.operation_id, attempt.id));
  if (first_attempt) {
    // Only a run that was already going when this operation was first
    // attempted is the one it was asked to stop.
    const auto run_began = host::epoch(before);
    // Example: first attempt at time 1000, run started at 1200: refused; started at 900: stopped.
    // A StartedAt that cannot be parsed is refused too.
    if (!run_began || *run_began >= *first_attempt)
      return failure(
          "The container may have been started after this stop operation was first attempted; retrying would stop a "
          "newer run. Use a new operation ID.",
          json{{"observed", state_view(doc)}});
  }

  const std::string signal = host::stop_signal(doc);
  const std::string name = host::container_name(universe_uuid);
  // Taken before either path starts, so elapsed_ms covers the signal, the wait and any escalation.
  const auto began = Clock::now();
  bool escalated = false;
  if (request.on_timeout == OnTimeout::leave_running) {
    ZANDREL_TRY(signal_and_wait(ctx.podman, name, signal, request.timeout_seconds, began));
  } else {
    ZANDREL_ASSIGN(escalated, stop_or_kill(ctx.podman, name, request.timeout_seconds));
  }

  ZANDREL_ASSIGN(std::optional<json> after, ctx.podman.inspect(name));
  if (!after) return error("Container disappeared during stop");
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  const json started_at = host::state_copy(*after, "StartedAt");
  // A container started again during the stop carries a new StartedAt, so a stopped but different
  // run fails verification instead of passing as stopped.
  const bool same_run = started_at.is_string() && started_at.get_ref<const std::string&>() == before;
  if (process_active(*after) || !same_run)
    return failure("The container is running or was restarted after stop",
                   json{{"observed", state_view(*after)}, {"forced", escalated}});
  return stop_result(*after, universe_uuid, kStopped, request.timeout_seconds, request.on_timeout, signal, escalated,
                     static_cast<std::int64_t>(elapsed));
}

}  // namespace zandrel::lifecycle
