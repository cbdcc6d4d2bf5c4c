/*
 * Starts an owned universe container and reports what it observed during a short window
 * afterwards. Before starting, a retry compares the container's StartedAt with the time of the
 * earlier attempt, so a start that attempt already made is reported, not repeated. Only created,
 * stopped and exited containers are started; a running one is reported unchanged. After podman
 * start, the container is inspected every kObservationInterval until it stops running or the
 * window ends. The StartedAt text captured before the start serves both the retry check and the
 * proof that a new run began.
 */
#include "ops/lifecycle/start.h"

#include "host/commands.h"
#include "host/container_state.h"
#include "host/podman.h"
#include "journal/records.h"
#include "ops/lifecycle/intervals.h"
#include "store/reservation.h"
#include "universe/ownership.h"

#include <chrono>
#include <thread>

namespace zandrel::lifecycle {
namespace {

// These strings become the result's action member.
constexpr const char* kStarted = "started";
constexpr const char* kAlreadyRunning = "none_already_running";
constexpr const char* kStartedSinceFirstAttempt = "none_start_observed_since_first_attempt";

constexpr const char* kRunningNote =
    "running when observed at the end of the observation window; later exits are not tracked by this result";
constexpr const char* kExitedNote = "the application exited during the observation window";
constexpr const char* kAlreadyRunningNote = "the container was already running; no start was issued";
constexpr const char* kStartedSinceNote =
    "an earlier attempt of this operation did not complete and the container has started since it began; not "
    "started again";

using host::state_copy;
using host::state_view;
using host::status;

// The failure detail: the state view under "observed".
json observed(const json& doc) { return json{{"observed", state_view(doc)}}; }

// Starts the container; a refused start is reported with what Podman left.
Status issue_start(const host::Podman& podman, const std::string& name) {
  auto started = podman.call(host::kPodmanActionBound, host::podman_args::start(name));
  if (started) return ok_status();
  // If this inspect itself errors, that error is returned instead of the start error. If the
  // container is gone, observed is null.
  ZANDREL_ASSIGN(std::optional<json> now, podman.inspect(name));
  json view = nullptr;
  if (now) {
    view = state_view(*now);
    view["runtime_error"] = state_copy(*now, "Error");
  }
  return failure("Start failed: " + started.error().message, json{{"observed", view}});
}

// Watches the new run until it stops running or the window closes; the last
// observation is returned.
Result<json> watch(const host::Podman& podman, const std::string& name, const std::string& before,
                   std::uint64_t window_seconds) {
  // A window of 0 puts the deadline at now, so exactly one inspection is made.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(window_seconds);
  for (;;) {
    ZANDREL_ASSIGN(std::optional<json> seen, podman.inspect(name));
    if (!seen) return error("Container disappeared after start");
    const json started_at = state_copy(*seen, "StartedAt");
    // An unchanged StartedAt means no new run began, so Podman's success is not trusted. For
    // example, a before value of "2024-02-29T12:34:56Z" that is still reported fails here.
    if (started_at.is_string() && started_at.get_ref<const std::string&>() == before)
      return failure("Podman reported success but no new start was observed", observed(*seen));
    // Returns the first observation that is not running, such as an early exit, or the one taken
    // at the deadline. With a 2-second window and 200 ms pauses, about eleven inspections are made
    // while the container keeps running.
    if (status(*seen) != "running" || std::chrono::steady_clock::now() >= deadline) return *std::move(seen);
    std::this_thread::sleep_for(kObservationInterval);
  }
}

}  // namespace

json start_result(const json& doc, const std::string& universe_uuid, std::string_view action,
                  std::uint64_t observation_seconds, std::string_view note) {
  json result = state_view(doc);
  // Running comes from the state view and defaults to false when the view lacks it, as for a null
  // document.
  const bool running = result.value("running", false);
  result["status"] = "verified";
  result["operation"] = "start";
  result["universe_uuid"] = universe_uuid;
  result["action"] = action;
  result["observed_state"] = host::observed_state(doc);
  result["observation_seconds"] = observation_seconds;
  result["application_outcome"] = running ? "running_when_observed" : "not_running_when_observed";
  result["note"] = note;
  return result;
}

Result<json> start(const journal::Context& ctx, const journal::Attempt& attempt, const StartRequest& request,
                   const universe::Lookup& inspection) {
  const std::string& universe_uuid = attempt.universe_uuid;
  // Unlike delete, an absent container is an error here.
  if (!inspection) return error("Universe container not found");
  const json& doc = *inspection;
  ZANDREL_TRY(universe::owned(ctx.db, universe_uuid, doc, "Target"));
  // Captured before any start so that both the retry check and watch compare against the run that
  // existed beforehand.
  const std::string before = host::started_at_text(doc);

  ZANDREL_ASSIGN(std::optional<std::int64_t> first_attempt,
                 journal::earlier_attempt(ctx.db, attempt.operation_id, attempt.id));
  if (first_attempt) {
    // An interrupted attempt may already have started it: a run that began
    // since then is that attempt's start, never a reason to start again.
    const auto run_began = host::epoch(before);
    if (!run_began)
      return failure(
          "Cannot compare the container start time with the earlier attempt; not starting again. Inspect the universe "
          "and use a new operation ID.",
          observed(doc));
    // Equal times count as the earlier attempt's start, so a run that began at that instant is not
    // started again.
    if (*run_began >= *first_attempt)
      return start_result(doc, universe_uuid, kStartedSinceFirstAttempt, 0, kStartedSinceNote);
  }

  const std::string state = status(doc);
  // Already running: nothing is issued and the observation window is reported as 0.
  if (state == "running") return start_result(doc, universe_uuid, kAlreadyRunning, 0, kAlreadyRunningNote);
  // Any other state, for example paused, is refused with the observed view.
  if (state != "created" && state != "stopped" && state != "exited")
    return failure("Container state " + state + " is outside the start contract", observed(doc));

  const std::string name = host::container_name(universe_uuid);
  ZANDREL_TRY(issue_start(ctx.podman, name));
  ZANDREL_ASSIGN(json last, watch(ctx.podman, name, before, request.observe_seconds));
  json result = start_result(last, universe_uuid, kStarted, request.observe_seconds,
                             status(last) == "running" ? kRunningNote : kExitedNote);

  // Checked only after a successful start, so a held reservation adds a note to the result and
  // does not block the start.
  ZANDREL_ASSIGN(auto held, store::reservation(ctx.db, universe_uuid));
  if (held) {
    result["memory_restored"] = false;
    result["memory_note"] = "this is an ordinary start of a universe whose reservation is " + held->state +
                            ": the checkpointed memory was not restored and the application began afresh; "
                            "migration_restore_local resumes it instead";
  }
  return result;
}

}  // namespace zandrel::lifecycle
