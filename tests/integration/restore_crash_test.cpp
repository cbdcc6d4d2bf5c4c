// Crash and retry on the destination: the restore of a handoff, and the
// abort of a restore that failed. As for the checkpoint, an uninterrupted run
// is recorded first (its Podman invocations on the destination and its
// durable writes); then, for each Podman invocation, the destination daemon is
// SIGKILLed just before it (it never acts) or just after it, and for each
// durable write at the entry of its sync. The daemon is restarted, the
// restore's scope waited out, the same request repeated, and the run must
// end where the uninterrupted one did, or, for a restore, in the one other
// safe state the claim allows: a launched attempt whose restore never acted
// is held as failed (the daemon cannot prove the command did nothing),
// which the abort then closes as not_restored for the source to take its
// universe back. At every point: one restore at most acted for the claim,
// one running copy of the universe at most, and nothing answered as done
// that the world contradicts.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crash_support.h"
#include "fixture/sync_kill.h"
#include "host/sha256.h"
#include "two_hosts.h"
#include "universe/ownership.h"

namespace zandrel::integration {
namespace {

using testhost::SyncKill;
using Invocations = std::vector<std::vector<std::string>>;

class RestoreCrash : public RestoreHosts {
 protected:
  // The names of crash point `k` of a test (k = 0: the uninterrupted run).
  struct Point {
    int k;
    std::string u, op, abort_op, id;
    Point(int base, int point)
        : k(point), u(universe(base + point)), op(crash_id("rst", point)), abort_op(crash_id("abt", point)) {}
  };
  struct Recorded {
    Point point{0, 0};
    std::string container_id;
    json result;
    Invocations podman;              // the destination's Podman invocations, in order
    std::vector<std::string> syncs;  // the destination daemon's durable writes, in order
    std::set<std::string> files;     // the operation directory, attempt numbers masked
  };
  // How the runs of one test ended.
  struct Tally {
    int tried = 0, converged = 0, as_recorded = 0, held_failed = 0;
  };

  // --- What the destination holds --------------------------------------------

  db::Connection destination_db() {
    auto db = db::Connection::open((destination_->state_dir() / "state.sqlite").string());
    EXPECT_TRUE(db.ok());
    return std::move(db).value();
  }
  std::string destination_query(const std::string& sql) {
    auto db = destination_db();
    auto answer = db::query_text(db, sql);
    EXPECT_TRUE(answer.ok()) << sql << ": " << (answer.ok() ? "" : answer.error().message);
    return answer.ok() ? answer->value_or("") : std::string();
  }
  // The claim of an authorization as stored (detail parsed), or null.
  json claim_row(const std::string& id) {
    const std::string row = destination_query(
        "SELECT json_object('operation_id',operation_id,'state',state,'container_id',container_id,"
        "'outcome_sha256',outcome_sha256,'detail',json(detail)) FROM migration_restore_claims WHERE "
        "authorization_id='" +
        id + "'");
    return row.empty() ? json(nullptr) : json::parse(row);
  }
  std::string operation_status(const std::string& op) {
    return destination_query("SELECT status FROM operations WHERE id='" + op + "'");
  }
  bool owned_here(const std::string& u, const std::string& cid) {
    auto db = destination_db();
    auto here = universe::restored_here(db, u, cid);
    return here.ok() && *here;
  }
  static std::string digest_of(const fs::path& path) {
    auto digest = host::sha256(path.string());
    return digest ? *digest : std::string();
  }
  // Attempt numbers count every attempt of the host's journal: masked where
  // runs are compared.
  static std::string attempts_masked(std::string text) {
    for (size_t at = text.find("attempt-"); at != std::string::npos; at = text.find("attempt-", at + 1)) {
      const size_t digits = at + 8;
      size_t end = digits;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      if (end > digits) text.replace(digits, end - digits, "#");
    }
    return text;
  }
  std::set<std::string> files_of(const std::string& op) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(operation_dir(op), ec))
      names.insert(attempts_masked(entry.path().filename()));
    return names;
  }
  size_t restores_logged() { return destination_->sim().count_calls({"container", "restore"}); }
  // The live monitors of the universe's containers on the destination: one
  // per running copy.
  int running_copies(const std::string& u) {
    const std::string host_cgroup = "/" + destination_->cgroup_dir().filename().string() + "/";
    int copies = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    for (dirent* entry = ::readdir(proc); entry; entry = ::readdir(proc)) {
      const std::string pid = entry->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const fs::path dir = fs::path("/proc") / pid;
      if (file_text(dir / "comm") != "conmon\n") continue;
      std::string cmdline = file_text(dir / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(" -n " + name_of(u) + " ") == std::string::npos) continue;
      if (file_text(dir / "cgroup").find(host_cgroup) == std::string::npos) continue;
      if (process_running(std::stoi(pid))) ++copies;
    }
    ::closedir(proc);
    return copies;
  }

  // --- Points ------------------------------------------------------------------

  Renames to_point(const Recorded& r, const Point& p) {
    return {{r.point.u, p.u}, {r.point.op, p.op}, {r.point.abort_op, p.abort_op}, {r.point.id, p.id}};
  }
  // The point's names as the recorded run's, and its container ID (when
  // given) as the placeholder the recorded one becomes.
  Renames to_recorded(const Recorded& r, const Point& p, const std::string& cid) {
    Renames names{{p.u, r.point.u}, {p.op, r.point.op}, {p.abort_op, r.point.abort_op}, {p.id, r.point.id}};
    if (!cid.empty()) names.emplace_back(cid, "<container>");
    return names;
  }

  // The daemon died in the request of a point: it is started again once it
  // is gone (a restore's retry then waits for the operation's scope to end).
  void restart() {
    destination_->wait_exit();
    destination_->sim().clear_hooks();
    EXPECT_TRUE(destination_->start()) << destination_->stderr_text();
  }

  void report(const char* what, const char* where, const Tally& t, const std::string& split) {
    std::printf("[ crash    ] %s, %s: %d crash points tried, %d converged (%s)\n", what, where, t.tried, t.converged,
                split.c_str());
    EXPECT_EQ(t.converged, t.tried);
  }

  // Runs `request` once per crash point (before and after each recorded
  // Podman invocation, at each recorded durable write); `fresh` makes the
  // point's world, `killed` judges the point after the daemon died.
  template <typename Fresh, typename Request, typename Judge>
  void at_every_podman_invocation(const Recorded& r, int base, Fresh fresh, Request request, Judge killed) {
    ASSERT_FALSE(r.podman.empty());
    for (size_t i = 0; i < r.podman.size(); ++i)
      std::printf("[ podman %2zu] %s\n", i + 1, json(r.podman[i]).dump().c_str());
    int k = 0;
    for (size_t i = 0; i < r.podman.size(); ++i) {
      for (const bool before : {true, false}) {
        Point p(base, ++k);
        SCOPED_TRACE("daemon killed " + std::string(before ? "before" : "after") + " Podman invocation " +
                     std::to_string(i + 1) + " " + json(r.podman[i]).dump());
        fresh(p);
        destination_->sim().clear_calls();
        destination_->sim().add_hook(kill_at(r.podman, i, to_point(r, p), before));
        EXPECT_TRUE(destination_->request(request(p)).contains("fixture_error"));
        restart();
        killed(p);
      }
    }
  }
  template <typename Fresh, typename Request, typename Judge>
  void at_every_durable_write(const Recorded& r, int base, Fresh fresh, Request request, Judge killed) {
    ASSERT_FALSE(r.syncs.empty());
    for (size_t i = 0; i < r.syncs.size(); ++i) std::printf("[ write %2zu ] %s\n", i + 1, r.syncs[i].c_str());
    for (size_t i = 0; i < r.syncs.size(); ++i) {
      Point p(base, static_cast<int>(i) + 1);
      SCOPED_TRACE("daemon killed at durable write " + std::to_string(i + 1) + " (" + r.syncs[i] + ")");
      fresh(p);
      destination_->sim().clear_calls();
      std::vector<std::string> seen;
      {
        SyncKill tracer(destination_->daemon_pid(), static_cast<long>(i) + 1, destination_->root() / "syncs");
        ASSERT_TRUE(tracer.attached());
        EXPECT_TRUE(destination_->request(request(p)).contains("fixture_error"));
        seen = tracer.seen();
      }
      // The same write of the same run: only the names differ.
      ASSERT_EQ(seen.size(), i + 1);
      EXPECT_EQ(attempts_masked(replaced(seen.back(), to_recorded(r, p, ""))), attempts_masked(r.syncs[i]));
      restart();
      killed(p);
    }
  }
  // The uninterrupted request of `r.point`, recorded with its Podman
  // invocations and durable writes.
  template <typename Request>
  json record(Recorded& r, Request request) {
    destination_->sim().clear_calls();
    json result;
    {
      SyncKill tracer(destination_->daemon_pid(), 0, destination_->root() / "syncs");
      EXPECT_TRUE(tracer.attached());
      result = ok(*destination_, request(r.point));
      r.syncs = tracer.seen();
    }
    for (const json& call : destination_->sim().calls())
      r.podman.push_back(call["args"].get<Invocations::value_type>());
    return result;
  }

  // --- migration_restore -------------------------------------------------------

  static constexpr int kRestoreBase = 100;

  // The transient scope the restore command of an operation runs in.
  static std::string restore_scope_of(const std::string& op) { return "zandrel-restore-" + op + ".scope"; }
  void handed_over_point(Point& p) { p.id = handed_over(p.u); }
  json restore_of(const Point& p) { return restore_request(p.u, p.id, p.op); }

  // A first restore on the destination made what every later one finds (its
  // directories), so the runs compare; then the uninterrupted one.
  Recorded record_restore() {
    Point warm(kRestoreBase, 0);
    warm.u = universe(kRestoreBase - 1);
    warm.op = "rst-warm-up";
    warm.id = handed_over(warm.u);
    ok(*destination_, restore_request(warm.u, warm.id, warm.op));

    Recorded r;
    r.point = Point(kRestoreBase, 0);
    handed_over_point(r.point);
    r.result = record(r, [&](const Point& p) { return restore_of(p); });
    r.container_id = restored_id(r.point.u);
    r.files = files_of(r.point.op);
    EXPECT_EQ(restores_logged(), 1u);
    return r;
  }

  // The result without what differs between runs (IDs, digests, byte counts,
  // times) and with the names of the recorded run. The space watch's report
  // is judged apart: a retry that only verified did not watch the command.
  static std::string comparable_restore(json result, const Renames& names) {
    result.erase("handoff_sha256");
    result.erase("source_container_id");
    result.erase("finalized_after_interruption");
    result.erase("prevention");
    result["outcome"].erase("sha256");
    result["archive"].erase("sha256");
    result["archive"].erase("bytes");
    json& observed = result["restored_observed"];
    observed.erase("observed_at");
    observed.erase("restored_at");
    json& container = observed["universe_container"];
    container = json{{"container_id", container["container_id"]},
                     {"state", container["state"]},
                     {"running", container["running"]},
                     {"exit_code", container["exit_code"]}};
    return replaced(result.dump(), names);
  }

  // The world of a verified restore of point `p`, as the uninterrupted run
  // left its own.
  bool restored_world(const Recorded& r, const Point& p, const json& result) {
    const std::string cid = restored_id(p.u);
    const json claim = claim_row(p.id);
    const json outcome = outcome_document(p.id);
    const json doc = destination_->sim().container(name_of(p.u)).value_or(json());
    const std::vector<int> processes = cid.empty() ? std::vector<int>{} : cgroup_pids(cid, false);
    bool alive = !processes.empty();
    for (int pid : processes) alive = alive && process_running(pid);
    const bool same = cid.size() == 64 && result["container_id"] == cid && doc.value("status", "") == "running" &&
                      doc.value("restored", false) && alive && claim["state"] == "restored" &&
                      claim["container_id"] == cid && claim["operation_id"] == p.op &&
                      claim["outcome_sha256"] == digest_of(destination_outbox(p.id) / "outcome.json") &&
                      outcome["result"] == "restored" && outcome["restored_container_id"] == cid &&
                      outcome["claim_operation_id"] == p.op && outcome["destination_operation_id"] == p.op &&
                      owned_here(p.u, cid) && operation_status(p.op) == "verified" &&
                      digest_of(operation_dir(p.op) / "checkpoint.tar.zst") == result["archive"]["sha256"] &&
                      digest_of(operation_dir(p.op) / "restore.log") == result["restore_log"]["sha256"] &&
                      file_text(operation_dir(p.op) / "handoff.json") == file_text(inbox(p.id) / "handoff.json") &&
                      files_of(p.op) == r.files;
    EXPECT_TRUE(same) << "container " << doc.dump() << "\nclaim " << claim.dump() << "\noutcome " << outcome.dump()
                      << "\nfiles " << json(files_of(p.op)).dump() << " (recorded " << json(r.files).dump() << ")";
    return same;
  }

  bool restored_as_recorded(const Recorded& r, const Point& p, const json& reply) {
    json result = reply["data"];
    if (result.value("replayed", false)) {
      // The crash came after the journal recorded the verified result.
      const json& outcome = result["current_outcome"];
      EXPECT_EQ(outcome["matches"], true) << outcome.dump();
      EXPECT_EQ(outcome["republished"], false) << outcome.dump();
      EXPECT_EQ(result["current_matches_recorded_container"], true);
      if (outcome["matches"] != true || result["current_matches_recorded_container"] != true) return false;
      result = result["original_result"];
    }
    const std::string cid = restored_id(p.u);
    const bool same_result = comparable_restore(result, to_recorded(r, p, cid)) ==
                             comparable_restore(r.result, {{r.container_id, "<container>"}});
    EXPECT_EQ(comparable_restore(result, to_recorded(r, p, cid)),
              comparable_restore(r.result, {{r.container_id, "<container>"}}));
    // A retry that verified the restore an earlier attempt ran did not watch it.
    bool prevention = true;
    if (result["finalized_after_interruption"] == true && result["prevention"]["watched"] == false)
      prevention = result["prevention"] ==
                   json({{"watched", false}, {"reason", "this attempt did not run the restore command"}});
    else
      prevention = result["prevention"]["watched"] == true && result["prevention"]["stopped"] == false;
    EXPECT_TRUE(prevention) << result["prevention"].dump();
    return same_result && prevention && restored_world(r, p, result);
  }

  // A restore the crashed attempt launched and whose command never acted:
  // the retry finds no container, holds the claim as failed without
  // restoring again, and the abort closes it for the source.
  bool held_failed_and_aborted(const Point& p, const json& reply) {
    const json& details = reply["details"];
    const json claim = claim_row(p.id);
    const bool held =
        reply["error"] ==
            "The restore could not be verified: the universe container is absent; the claim is held and no outcome "
            "was written. migration_restore_abort removes only a non-running container created by this claim." &&
        details["reason"] == "the universe container is absent" && claim["state"] == "restore_failed" &&
        claim["operation_id"] == p.op && claim["container_id"] == nullptr &&
        claim["detail"]["launched_attempt"].is_number_integer() &&
        claim["detail"]["launched_attempt"] < claim["detail"]["attempt"] &&
        !destination_->sim().container(name_of(p.u)) && !fs::exists(destination_outbox(p.id) / "outcome.json") &&
        operation_status(p.op) == "failed";
    EXPECT_TRUE(held) << reply.dump() << "\nclaim " << claim.dump();
    if (!held) return false;

    const bool left = details["runtime_processes"].is_object() && details["runtime_processes"].value("count", 0) > 0;
    const json aborted = ok(*destination_, abort_request(p.u, p.id, p.abort_op, left));
    const json closed = claim_row(p.id);
    const json outcome = outcome_document(p.id);
    const bool closed_well = aborted["action"] == "none_absent" &&
                             aborted["restore_claim"]["state"] == "not_restored" && closed["state"] == "not_restored" &&
                             closed["detail"]["closed_by_operation"] == p.abort_op &&
                             closed["outcome_sha256"] == digest_of(destination_outbox(p.id) / "outcome.json") &&
                             outcome["result"] == "not_restored" && outcome["restored_container_id"] == nullptr &&
                             outcome["destination_operation_id"] == p.abort_op && outcome["claim_operation_id"] == p.op;
    EXPECT_TRUE(closed_well) << aborted.dump() << "\nclaim " << closed.dump() << "\noutcome " << outcome.dump();

    // The source takes its universe back.
    const json completed = completed_on_source(p.u, p.id, crash_id("cmp", p.k));
    const bool returned =
        completed["destination_result"] == "not_restored" && completed["reservation"]["state"] == "checkpointed";
    EXPECT_TRUE(returned) << completed.dump();
    return closed_well && returned;
  }

  // After the daemon died in the restore of `p`: the retry, once the
  // operation's scope has ended, and where it ended.
  void judge_restore(const Recorded& r, const Point& p, Tally& t) {
    ++t.tried;
    EXPECT_TRUE(destination_->wait_unit_gone(restore_scope_of(p.op), std::chrono::seconds(60)));
    const json reply = destination_->request(restore_of(p));
    bool safe = true;
    // One restore at most for the claim: its launch is recorded before the
    // command starts, so not even an invocation killed before it acted is
    // ever repeated.
    EXPECT_LE(restores_logged(), 1u);
    safe = safe && restores_logged() <= 1;
    const int copies = running_copies(p.u);
    EXPECT_LE(copies, 1);
    safe = safe && copies >= 0 && copies <= 1;
    if (reply.value("ok", false)) {
      EXPECT_EQ(copies, 1);
      if (safe && copies == 1 && restored_as_recorded(r, p, reply)) {
        ++t.converged;
        ++t.as_recorded;
      }
      return;
    }
    EXPECT_EQ(copies, 0);
    if (safe && copies == 0 && held_failed_and_aborted(p, reply)) {
      ++t.converged;
      ++t.held_failed;
    }
    EXPECT_EQ(running_copies(p.u), 0);
  }

  void report_restore(const char* where, const Tally& t) {
    report("restore", where, t,
           std::to_string(t.as_recorded) + " restored, " + std::to_string(t.held_failed) + " held failed and aborted");
  }

  // --- migration_restore_abort of a failed restore -----------------------------

  static constexpr int kAbortBase = 500;
  // The attempt fails with its container stopped and its processes left in
  // the container's cgroups: the abort ends them before the removal.
  static constexpr const char* kVariant = "fail_leaving_processes";

  struct Failed {
    std::string container_id;
    std::vector<int> left;
  };
  Failed failed_point(Point& p) {
    p.id = handed_over(p.u);
    const json failed = failed_restore(p.u, p.id, p.op, kVariant);
    Failed f{restored_id(p.u), {}};
    f.left = cgroup_pids(f.container_id, false);
    const std::vector<int> monitor = cgroup_pids(f.container_id, true);
    f.left.insert(f.left.end(), monitor.begin(), monitor.end());
    EXPECT_EQ(f.container_id.size(), 64u) << failed.dump();
    EXPECT_FALSE(f.left.empty());
    return f;
  }
  json abort_of(const Point& p) { return abort_request(p.u, p.id, p.abort_op, true); }

  Recorded record_abort() {
    Recorded r;
    r.point = Point(kAbortBase, 0);
    const Failed f = failed_point(r.point);
    r.container_id = f.container_id;
    r.result = record(r, [&](const Point& p) { return abort_of(p); });
    EXPECT_EQ(r.result["action"], "removed_restore_leftover");
    EXPECT_EQ(r.result["reclaim"]["complete"], true);
    return r;
  }

  // What every closing answer shares, whichever attempt removed the container.
  static std::string comparable_abort(json result, const Renames& names) {
    for (const char* key : {"action", "reclaim", "runtime_processes", "runtime_processes_before_removal", "graph_root",
                            "handoff_sha256", "restore_claim"})
      result.erase(key);
    result["outcome"].erase("sha256");
    return replaced(result.dump(), names);
  }

  // After the daemon died in the abort of `p`: the retry, and where it ended.
  // The interrupted attempt may have ended the processes or removed the
  // container already; the retry then closes with what is left to do, and
  // the world is the uninterrupted one's.
  void judge_abort(const Recorded& r, const Point& p, const Failed& f, Tally& t, std::map<std::string, int>& ways) {
    ++t.tried;
    const json reply = destination_->request(abort_of(p));
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    if (!reply.value("ok", false)) return;
    json result = reply["data"];
    const bool replayed = result.value("replayed", false);
    if (replayed) {
      // The crash came after the journal recorded the verified result.
      EXPECT_EQ(result["current_outcome"]["matches"], true) << result.dump();
      EXPECT_EQ(result["current_outcome"]["republished"], false) << result.dump();
      if (result["current_outcome"]["matches"] != true) return;
      result = result["original_result"];
    }
    // How the answer came about: the retry ended the processes and removed
    // the container as the uninterrupted run did; or removed it after the
    // interrupted attempt had ended the processes (its own reclaim then finds
    // no cgroup left, signals nothing and says so); or found it removed by the
    // interrupted attempt (and proved its cgroups gone itself); or found the
    // claim closed by it.
    const std::string action = result.value("action", "");
    const json& reclaim = result["reclaim"];
    const bool reclaimed = reclaim.is_object() && reclaim["complete"] == true && reclaim["cgroups_gone"] == true &&
                           reclaim["signals_refused"] == 0;
    const bool found_ended =
        reclaim.is_object() && reclaim["complete"] == false &&
        reclaim["incomplete_reason"] ==
            "no cgroup of the claimed container existed, so nothing could be proven to belong to this attempt and "
            "nothing was signalled" &&
        reclaim["signals_delivered"] == 0 && reclaim["signalled"] == json::array() && reclaim["cgroups_gone"] == true &&
        result["runtime_processes_before_removal"]["count"] == 0;
    std::string way;
    if (action == "removed_restore_leftover" && reclaimed) way = "removed";
    if (action == "removed_restore_leftover" && found_ended) way = "removed after the ending";
    if (action == "none_absent" && reclaim.is_null()) way = "found removed";
    if (action == "closed_by_this_operation" && (reclaim.is_null() || reclaimed)) way = "found closed";
    if (replayed) way = way == "removed" ? "replayed" : "";
    const bool known_way = !way.empty();
    EXPECT_TRUE(known_way) << result.dump();
    const bool same_result = comparable_abort(result, to_recorded(r, p, f.container_id)) ==
                                 comparable_abort(r.result, {{r.container_id, "<container>"}}) &&
                             known_way;
    EXPECT_EQ(comparable_abort(result, to_recorded(r, p, f.container_id)),
              comparable_abort(r.result, {{r.container_id, "<container>"}}));

    const json claim = claim_row(p.id);
    const json outcome = outcome_document(p.id);
    bool ended = true;
    for (int pid : f.left) ended = ended && !process_running(pid);
    const bool same_world = claim["state"] == "not_restored" && claim["detail"]["closed_by_operation"] == p.abort_op &&
                            claim["detail"]["removed_container_id"] == f.container_id &&
                            claim["detail"]["container_cgroups_absent"] == true &&
                            claim["outcome_sha256"] == digest_of(destination_outbox(p.id) / "outcome.json") &&
                            outcome["result"] == "not_restored" && outcome["destination_operation_id"] == p.abort_op &&
                            outcome["claim_operation_id"] == p.op && !destination_->sim().container(name_of(p.u)) &&
                            !fs::exists(destination_->container_cgroup(f.container_id, false)) &&
                            !fs::exists(destination_->container_cgroup(f.container_id, true)) && ended &&
                            operation_status(p.abort_op) == "verified" && restores_logged() == 0 &&
                            running_copies(p.u) == 0;
    EXPECT_TRUE(same_world) << "claim " << claim.dump() << "\noutcome " << outcome.dump();
    if (same_result && same_world) {
      ++t.converged;
      ++ways[way];
    }
  }

  void report_abort(const char* where, const Tally& t, const std::map<std::string, int>& ways) {
    auto n = [&](const char* way) { return std::to_string(ways.count(way) ? ways.at(way) : 0); };
    report("abort", where, t,
           n("removed") + " removed by the retry, " + n("removed after the ending") +
               " removed by the retry after the interrupted attempt ended the processes, " + n("replayed") +
               " replayed, " + n("found removed") + " found removed by the interrupted attempt, " + n("found closed") +
               " found closed by it");
  }
};

TEST_F(RestoreCrash, RestoreAtEveryPodmanInvocation) {
  const Recorded r = record_restore();
  Tally t;
  at_every_podman_invocation(
      r, kRestoreBase, [&](Point& p) { handed_over_point(p); }, [&](const Point& p) { return restore_of(p); },
      [&](const Point& p) { judge_restore(r, p, t); });
  report_restore("at every Podman invocation", t);
}

TEST_F(RestoreCrash, RestoreAtEveryDurableWrite) {
  const Recorded r = record_restore();
  Tally t;
  at_every_durable_write(
      r, kRestoreBase, [&](Point& p) { handed_over_point(p); }, [&](const Point& p) { return restore_of(p); },
      [&](const Point& p) { judge_restore(r, p, t); });
  report_restore("at every durable write", t);
}

TEST_F(RestoreCrash, AbortAtEveryPodmanInvocation) {
  const Recorded r = record_abort();
  Tally t;
  std::map<std::string, int> ways;
  Failed f;
  at_every_podman_invocation(
      r, kAbortBase, [&](Point& p) { f = failed_point(p); }, [&](const Point& p) { return abort_of(p); },
      [&](const Point& p) { judge_abort(r, p, f, t, ways); });
  report_abort("at every Podman invocation", t, ways);
}

TEST_F(RestoreCrash, AbortAtEveryDurableWrite) {
  const Recorded r = record_abort();
  Tally t;
  std::map<std::string, int> ways;
  Failed f;
  at_every_durable_write(
      r, kAbortBase, [&](Point& p) { f = failed_point(p); }, [&](const Point& p) { return abort_of(p); },
      [&](const Point& p) { judge_abort(r, p, f, t, ways); });
  report_abort("at every durable write", t, ways);
}

}  // namespace
}  // namespace zandrel::integration
