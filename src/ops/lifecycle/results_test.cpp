// The start and stop result shapes: the state view with the operation's
// members, the notes by action and the evidence of a forced stop.
#include "ops/lifecycle/start.h"
#include "ops/lifecycle/stop.h"

#include "store/test_support.h"

#include <gtest/gtest.h>

namespace zandrel::lifecycle {
namespace {

using testing::kU;

// A minimal inspect document whose StartedAt, FinishedAt and ExitCode 3 are fixed; pid defaults to
// 0, that is, no recorded process.
json doc(const char* status, int pid = 0) {
  return json{{"Id", std::string(64, 'a')},
              {"State",
               {{"Status", status},
                {"Pid", pid},
                {"StartedAt", "2024-02-29T12:34:56Z"},
                {"FinishedAt", "2024-02-29T12:35:00Z"},
                {"ExitCode", 3}}}};
}

TEST(StartResult, IsTheStateViewWithTheStartMembers) {
  // An exited container gives running false, so the outcome is not_running_when_observed and
  // exit_code 3 is reported.
  json result = start_result(doc("exited"), kU, "started", 2, "the application exited during the observation window");
  // observed_at changes with each call, so it is removed before the whole document is compared.
  result.erase("observed_at");
  EXPECT_EQ(result, json::parse(R"({
    "action": "started", "application_outcome": "not_running_when_observed",
    "container_id": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "exit_code": 3,
    "finished_at": "2024-02-29T12:35:00Z", "note": "the application exited during the observation window",
    "observation_seconds": 2, "observed_state": "exited", "operation": "start", "running": false,
    "started_at": "2024-02-29T12:34:56Z", "state": "exited", "status": "verified",
    "universe_uuid": "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c"})"));

  // The outcome follows the view: a stopping container with its process is running.
  EXPECT_EQ(start_result(doc("stopping", 42), kU, "started", 0, "n")["application_outcome"], "running_when_observed");
  // A null document still yields a result, with observed_state null.
  EXPECT_EQ(start_result(json(nullptr), kU, "started", 0, "n")["observed_state"], nullptr);
}

TEST(StopResult, EvidenceSaysWhatWasSentAndWhatPodmanReported) {
  using lifecycle::OnTimeout;
  // One row of the table: the action and on_timeout passed in, whether Podman reported escalation,
  // and the expected forced flag and evidence text.
  struct Case {
    const char* action;
    OnTimeout on_timeout;
    bool escalated;
    bool forced;
    const char* evidence;
  } cases[] = {
      {"none_already_stopped", OnTimeout::kill, false, false, "no signal was sent"},
      {"stopped", OnTimeout::leave_running, false, false, "only the stop signal was sent"},
      {"stopped", OnTimeout::leave_running, true, false, "only the stop signal was sent"},
      {"stopped", OnTimeout::kill, true, true, "podman reported escalation to SIGKILL after the graceful timeout"},
      {"stopped", OnTimeout::kill, false, false, "no escalation reported by podman"},
  };
  for (const auto& c : cases) {
    // The arguments after the action are the graceful timeout of 7 seconds, the stop signal, the
    // escalation flag and 1234 elapsed milliseconds. In the table, forced is true only when
    // on_timeout is kill and escalation was reported; leave_running keeps its evidence even with
    // escalation.
    json result = stop_result(doc("exited"), kU, c.action, 7, c.on_timeout, "SIGTERM", c.escalated, 1234);
    EXPECT_EQ(result["forced"], c.forced) << c.action;
    EXPECT_EQ(result["forced_evidence"], c.evidence) << c.action;
    EXPECT_EQ(result["on_timeout"], c.on_timeout == OnTimeout::kill ? "kill" : "leave_running");
  }
  // A stopping container with pid 9 counts as running, and its exit_code and finished_at come out
  // null even though the document has them. A null stop signal is reported as stop_signal null.
  json result = stop_result(doc("stopping", 9), kU, "stopped", 0, OnTimeout::kill, nullptr, false, 0);
  result.erase("observed_at");
  EXPECT_EQ(result, json::parse(R"({
    "action": "stopped", "container_id": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "data": "stop does not remove the container, its filesystem or volumes", "elapsed_ms": 0, "exit_code": null,
    "finished_at": null, "forced": false, "forced_evidence": "no escalation reported by podman",
    "graceful_timeout_seconds": 0,
    "note": "Podman reports stopping: an earlier stop did not complete; a recorded application process means it is still running",
    "observed_state": "stopping", "on_timeout": "kill", "operation": "stop", "running": true,
    "started_at": "2024-02-29T12:34:56Z", "state": "stopping", "status": "verified", "stop_signal": null,
    "universe_uuid": "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c"})"));
}

}  // namespace
}  // namespace zandrel::lifecycle
