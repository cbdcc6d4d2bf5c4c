// The parts of a reclaim that need no cgroup: the signal counts (including
// records written before the outcome was recorded), the refusals that come
// before or without membership, and a reclaim for an invalid ID. Signals
// to members of real cgroups are tested on the simulated host.
#include "containment/reclaim.h"

#include "common/process.h"
#include "containment/runtime_processes.h"
#include "host/procfs.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace zandrel::containment {
namespace {

// Sixty-four lowercase hex characters. The invalid-ID test keeps its tail and changes only the
// prefix.
const std::string kReclaimId = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";

TEST(SignalMetrics, EachRecordCountsOnceByItsOutcomeOrByWhatItsOldFormSaid) {
  // Each case is checked alone against a one-record expectation, then all together against summed
  // counts, so every record is counted exactly once.
  struct Case {
    const char* record;
    bool attempt;
    const char* counted;  // "delivered", "gone" or "refused"
  } cases[] = {
      {R"({"signal_attempted": true, "decision": "sigkill", "signal_outcome": "delivered"})", true, "delivered"},
      {R"({"signal_attempted": true, "decision": "sigkill", "signal_outcome": "already_gone"})", true, "gone"},
      {R"({"signal_attempted": false, "decision": "skipped", "signal_outcome": "already_gone"})", false, "gone"},
      {R"({"signal_attempted": false, "decision": "refused", "signal_outcome": "refused"})", false, "refused"},
      {R"({"signal_attempted": true, "decision": "sigkill", "signal_outcome": "refused"})", true, "refused"},
      {R"({"signal_attempted": false, "decision": "refused", "signal_outcome": "something else"})", false, "refused"},
      // The decision alone makes an attempt; so does signal_attempted alone.
      {R"({"decision": "sigkill", "signal_outcome": "delivered"})", true, "delivered"},
      {R"({"signal_attempted": true, "decision": "refused", "signal_outcome": "refused"})", true, "refused"},
      {R"({"signal_attempted": "true", "decision": "refused", "signal_outcome": "refused"})", false, "refused"},
      // Without signal_outcome (or with one that is not text): the old form.
      {R"({"decision": "sigkill", "result": "signal sent"})", true, "delivered"},
      {R"j({"decision": "sigkill", "result": "kill failed: No such process (os error 3)"})j", true, "gone"},
      {R"({"decision": "sigkill", "result": "signal sent "})", true, "refused"},
      {R"({"decision": "sigkill", "result": "Operation not permitted"})", true, "refused"},
      {R"({"decision": "sigkill"})", true, "refused"},
      {R"({"decision": "refused", "result": "signal sent"})", false, "refused"},
      {R"({"decision": "skipped", "result": "No such process"})", false, "refused"},
      {R"({"decision": "sigkill", "result": "signal sent", "signal_outcome": null})", true, "delivered"},
      {R"({"decision": "sigkill", "result": "signal sent", "signal_outcome": 1})", true, "delivered"},
      {R"({})", false, "refused"},
      {R"("not a record")", false, "refused"},
  };
  json all = json::array();
  std::uint64_t attempts = 0, delivered = 0, gone = 0, refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const json record = json::parse(c.record);
    all.push_back(record);
    const std::string counted = c.counted;
    const json one{{"signal_candidates", 1},
                   {"signal_attempts", c.attempt ? 1 : 0},
                   {"signals_delivered", counted == "delivered" ? 1 : 0},
                   {"processes_signalled", counted == "delivered" ? 1 : 0},
                   {"processes_already_gone", counted == "gone" ? 1 : 0},
                   {"signals_refused", counted == "refused" ? 1 : 0}};
    // Checked alone, signal_candidates is 1 and exactly one of delivered, gone or refused is 1.
    EXPECT_EQ(signal_metrics(json::array({record})), one);
    attempts += c.attempt;
    delivered += counted == "delivered";
    gone += counted == "gone";
    refused += counted == "refused";
  }
  // The sums include the empty object and the bare string, each still a candidate.
  EXPECT_EQ(signal_metrics(all), (json{{"signal_candidates", all.size()},
                                       {"signal_attempts", attempts},
                                       {"signals_delivered", delivered},
                                       {"processes_signalled", delivered},
                                       {"processes_already_gone", gone},
                                       {"signals_refused", refused}}));
  const json zero{{"signal_candidates", 0},   {"signal_attempts", 0},        {"signals_delivered", 0},
                  {"processes_signalled", 0}, {"processes_already_gone", 0}, {"signals_refused", 0}};
  // An empty list gives all six counts at zero.
  EXPECT_EQ(signal_metrics(json::array()), zero);
}

// The record's fields that do not depend on the outcome, before any pidfd.
json unopened(json pid, json comm) {
  // Mirrors the initial record of signal_candidate, so a test adds only the fields its exit sets.
  return json{{"pid", std::move(pid)},
              {"comm", std::move(comm)},
              {"cgroup_at_signal", nullptr},
              {"start_epoch_at_signal", nullptr},
              {"member_of_claimed_cgroup", false},
              {"started_at_or_after_claim", false},
              {"pidfd_opened", false},
              {"signal_transport", "pidfd_send_signal"},
              {"numeric_pid_fallback", false},
              {"signal_attempted", false}};
}

TEST(SignalCandidate, AViewWithoutAUsablePidIsRefusedBeforeAnythingIsOpened) {
  // Each of these views maps to PID 0 and is refused before pidfd_open.
  for (const char* view :
       {R"({"pid": 0, "comm": "sleep"})", R"({"pid": -1, "comm": "sleep"})", R"({"pid": 2147483648, "comm": "sleep"})",
        R"({"pid": 12.0, "comm": "sleep"})", R"({"pid": "12", "comm": "sleep"})", R"({"comm": "sleep"})"}) {
    SCOPED_TRACE(view);
    // The comm stays the view's, because no identity was read.
    json expected = unopened(0, "sleep");
    expected.update({{"decision", "refused"},
                     {"signal_outcome", "refused"},
                     {"result", "signal refused: the candidate has no valid PID"}});
    EXPECT_EQ(signal_candidate(json::parse(view), kReclaimId, 0), expected);
  }
  // A view that is not an object still gets a record, with a null comm.
  EXPECT_EQ(signal_candidate(json("not a view"), kReclaimId, 0)["comm"], nullptr);
}

TEST(SignalCandidate, AProcessThatEndedBeforeThePidfdIsAlreadyGone) {
  // Once the process has exited and been reaped, pidfd_open answers its PID with ESRCH.
  auto done = spawn(Command("/bin/true"));
  ASSERT_TRUE(done) << done.error().message;
  const pid_t pid = done->pid();
  ASSERT_TRUE(done->wait());  // reaped: the PID names nothing now
  // Nothing was re-read, so the record keeps the reaped pid and the view's comm.
  json expected = unopened(pid, "true");
  expected.update({{"decision", "skipped"},
                   {"signal_outcome", "already_gone"},
                   {"result", "the process was already gone before pidfd_open"}});
  EXPECT_EQ(signal_candidate(json{{"pid", pid}, {"comm", "true"}}, kReclaimId, 0), expected);
}

TEST(SignalCandidate, AProcessOutsideTheClaimedCgroupsIsRefusedAndKeepsRunning) {
  // The shell blocks reading an open stdin pipe, so it stays alive while it is checked.
  Command command("/bin/sh", {"-c", "read line"});
  command.stdin_mode = Stdin::pipe;
  auto child = spawn(command);
  ASSERT_TRUE(child) << child.error().message;

  // A claim time of 0 makes any start fresh, so only cgroup membership can refuse. The test
  // process is not in the claimed container's cgroups.
  json record = signal_candidate(json{{"pid", child->pid()}, {"comm", "listed"}}, kReclaimId, 0);
  EXPECT_EQ(record["pidfd_opened"], true);
  EXPECT_EQ(record["comm"], "sh") << "the name read again through the open pidfd";
  EXPECT_EQ(record["cgroup_at_signal"], *live_cgroup(child->pid()));
  EXPECT_EQ(record["start_epoch_at_signal"], *host::start_epoch(child->pid()));
  EXPECT_EQ(record["member_of_claimed_cgroup"], false);
  EXPECT_EQ(record["started_at_or_after_claim"], true);
  EXPECT_EQ(record["signal_attempted"], false);
  EXPECT_EQ(record["decision"], "refused");
  EXPECT_EQ(record["signal_outcome"], "refused");
  EXPECT_EQ(record["result"],
            "signal refused: the pidfd-bound process is no longer in a cgroup of the claimed container");
  // try_wait returns no status: the child is still running.
  auto still = child->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "nothing was sent to it";
}

TEST(Reclaim, AnInvalidIdSignalsNothingAndWatchesNoPath) {
  // The same length as the valid ID, but with a path-like prefix.
  const std::string id = "../../" + kReclaimId.substr(6);
  json proof = reclaim(id, 0);
  EXPECT_EQ(proof["requested"], true);
  EXPECT_EQ(proof["before"]["source"], "invalid_container_id");
  EXPECT_EQ(proof["after"]["source"], "invalid_container_id");
  EXPECT_EQ(proof["signalled"], json::array());
  EXPECT_EQ(proof["signal_candidates"], 0);
  EXPECT_EQ(proof["cgroups_gone"], false);
  // Far below the 30-second wait, because cgroups_disappear is never entered.
  EXPECT_LT(proof["waited_seconds"].get<double>(), 1.0);
  EXPECT_EQ(proof["surviving_processes"], 0);
  // The report does not authorize, so kNothingAuthorized is chosen first.
  EXPECT_EQ(proof["complete"], false);
  EXPECT_EQ(proof["incomplete_reason"],
            "no cgroup of the claimed container existed, so nothing could be proven to belong to this attempt and "
            "nothing was signalled");
}

}  // namespace
}  // namespace zandrel::containment
