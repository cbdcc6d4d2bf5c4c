// Crash and retry of the source's end of a transfer: the authorization that
// publishes a checkpoint in the outbox, the completion that binds the
// destination's outcome (restored or not), and the retirement that removes
// the transferred source. An uninterrupted run of each is recorded first (its
// Podman invocations and its durable writes); then, for each Podman
// invocation, the source daemon is SIGKILLed just before it or just after it,
// and for each durable write at the entry of its sync. The daemon is
// restarted and the same request repeated: it must answer the uninterrupted
// run's result (or the journal's replay of it, whose fresh check matches the
// world), and leave the world as the uninterrupted run left it: the same
// rows, the same files hashing as recorded, nothing half-written beside them.
// A retirement whose interrupted attempt had already removed the container
// answers that removal as the uninterrupted run does; those points are
// counted apart.
#include "crash_support.h"
#include "fixture/sync_kill.h"
#include "host/sha256.h"
#include "transfer_support.h"
#include "two_hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

namespace zandrel::integration {
namespace {

using testhost::SyncKill;

// The container the destination reports restored, in every run.
const std::string kCrashRestoredId(64, 'b');

std::string crash_sha256_of(const fs::path& path) {
  auto digest = host::sha256(path.string());
  return digest ? *digest : std::string();
}

std::vector<std::string> crash_names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned crash_mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A sync's path with the authorization ID of an outbox folder named as such.
std::string crash_outbox_entry_named(std::string sync) {
  const std::string folder = "/outbox/";
  const size_t at = sync.find(folder);
  if (at != std::string::npos && sync.size() >= at + folder.size() + 36)
    sync.replace(at + folder.size(), 36, "<authorization_id>");
  return sync;
}

// Names of files that carry an attempt's row number (checkpoint-attempt-8.stderr),
// which differs from run to run, without it.
std::vector<std::string> crash_attempts_unnumbered(std::vector<std::string> names) {
  for (auto& name : names) {
    const std::string attempt = "-attempt-";
    const size_t at = name.find(attempt);
    if (at == std::string::npos) continue;
    size_t end = at + attempt.size();
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    name.replace(at + attempt.size(), end - at - attempt.size(), "N");
  }
  return names;
}

// How a retry converged.
enum class CrashRetry { diverged, fresh, resumed, replayed };

// The counts of one printed figure.
struct CrashTally {
  int tried = 0, converged = 0, resumed = 0, replayed = 0;
  void add(CrashRetry how) {
    ++tried;
    if (how == CrashRetry::diverged) return;
    ++converged;
    resumed += how == CrashRetry::resumed ? 1 : 0;
    replayed += how == CrashRetry::replayed ? 1 : 0;
  }
};

class TransferCrash : public TwoHosts {
 protected:
  // One run: its universe and operation, the reserved container, the
  // authorization its handoff came from and, for a completion, the outcome
  // delivered to the inbox.
  struct TransferRun {
    std::string u, op, container;
    json authorization;
    std::string outcome_text;
    json request;
    std::vector<std::string> earlier_operations;  // the operations that prepared it, in a fixed order
  };
  struct Recorded {
    TransferRun run;
    json result, world;
    std::vector<std::vector<std::string>> podman;
    std::vector<std::string> syncs;
  };
  using Prepare = std::function<TransferRun(int k)>;
  using Converge = std::function<CrashRetry(const Recorded&, const TransferRun&)>;

  static std::string checkpoint_of(const std::string& u) { return "ckpt-" + u.substr(32); }

  std::string reserved_container(const std::string& u) {
    auto c = source_->sim().container(name_of(u));
    return c ? c->value("id", "") : "";
  }
  json inspected(const std::string& u) {
    auto run = source_->run_in_host({"/usr/bin/podman", "--sim-control", "container", "inspect", name_of(u)});
    json docs = json::parse(run.out, nullptr, false);
    return docs.is_array() && !docs.empty() ? docs[0] : json();
  }
  std::string operation_status(const std::string& op) {
    auto db = db::Connection::open((source_->state_dir() / "state.sqlite").string());
    if (!db.ok()) return "";
    auto answer = db::query_text(*db, "SELECT status FROM operations WHERE id='" + op + "'");
    return answer.ok() ? answer->value_or("") : std::string();
  }
  std::vector<std::vector<std::string>> podman_calls() {
    std::vector<std::vector<std::string>> out;
    for (const json& call : source_->sim().calls()) out.push_back(call["args"].get<std::vector<std::string>>());
    return out;
  }

  // The names of `run` written as the recorded run's.
  static Renames to_recorded(const TransferRun& run, const TransferRun& recorded) {
    Renames pairs{{run.u, recorded.u},
                  {checkpoint_of(run.u), checkpoint_of(recorded.u)},
                  {run.op, recorded.op},
                  {run.container, recorded.container}};
    if (run.authorization.is_object() && recorded.authorization.is_object()) {
      auto text_at = [](const json& doc, const char* pointer) {
        const json::json_pointer at(pointer);
        return doc.contains(at) && doc[at].is_string() ? doc[at].get<std::string>() : std::string();
      };
      for (const char* at : {"/authorization_id", "/handoff_sha256", "/handoff/archive/sha256",
                             "/handoff/manifest/sha256", "/handoff/authorize_operation_id"})
        pairs.push_back({text_at(run.authorization, at), text_at(recorded.authorization, at)});
    }
    for (size_t i = 0; i < run.earlier_operations.size() && i < recorded.earlier_operations.size(); ++i)
      pairs.push_back({run.earlier_operations[i], recorded.earlier_operations[i]});
    if (!run.outcome_text.empty() && !recorded.outcome_text.empty())
      pairs.push_back(
          {host::sha256_bytes(run.outcome_text).value(), host::sha256_bytes(recorded.outcome_text).value()});
    // An empty name would match everywhere.
    std::erase_if(pairs, [](const auto& pair) { return pair.first.empty(); });
    return pairs;
  }

  // The uninterrupted run of point 0, after one earlier run of the same
  // operation on this host made whatever a first run makes, so the runs compare.
  Recorded record(const Prepare& prepare) {
    Recorded r;
    const TransferRun warm_up = prepare(999);
    ok(*source_, warm_up.request);
    r.run = prepare(0);
    source_->sim().clear_calls();
    {
      SyncKill tracer(source_->daemon_pid(), 0, source_->root() / "syncs");
      EXPECT_TRUE(tracer.attached());
      r.result = ok(*source_, r.run.request);
      r.syncs = tracer.seen();
    }
    r.podman = podman_calls();
    return r;
  }

  CrashTally at_every_podman_invocation(const Prepare& prepare, const Converge& converge, Recorded& r) {
    CrashTally tally;
    for (size_t i = 0; i < r.podman.size(); ++i)
      std::printf("[ podman %2zu] %s\n", i + 1, json(r.podman[i]).dump().c_str());
    for (size_t i = 0; i < r.podman.size(); ++i) {
      for (const bool before : {true, false}) {
        SCOPED_TRACE("daemon killed " + std::string(before ? "before" : "after") + " Podman invocation " +
                     std::to_string(i + 1) + " " + json(r.podman[i]).dump());
        const TransferRun point = prepare(++points_);
        source_->sim().clear_calls();
        Renames from_recorded;
        for (const auto& [mine, theirs] : to_recorded(point, r.run)) from_recorded.push_back({theirs, mine});
        source_->sim().add_hook(kill_at(r.podman, i, from_recorded, before));
        EXPECT_TRUE(source_->request(point.request).contains("fixture_error"));
        source_->sim().clear_hooks();
        tally.add(restarted_and_retried(r, point, converge));
      }
    }
    return tally;
  }

  CrashTally at_every_durable_write(const Prepare& prepare, const Converge& converge, Recorded& r) {
    CrashTally tally;
    for (size_t i = 0; i < r.syncs.size(); ++i) std::printf("[ write %2zu ] %s\n", i + 1, r.syncs[i].c_str());
    for (size_t i = 0; i < r.syncs.size(); ++i) {
      SCOPED_TRACE("daemon killed at durable write " + std::to_string(i + 1) + " (" + r.syncs[i] + ")");
      const TransferRun point = prepare(++points_);
      source_->sim().clear_calls();
      std::vector<std::string> seen;
      {
        SyncKill tracer(source_->daemon_pid(), static_cast<long>(i) + 1, source_->root() / "syncs");
        EXPECT_TRUE(tracer.attached());
        EXPECT_TRUE(source_->request(point.request).contains("fixture_error"));
        seen = tracer.seen();
      }
      // The same write of the same run: only the names differ (an
      // authorization's ID is drawn by the attempt the crash interrupted).
      EXPECT_EQ(seen.size(), i + 1);
      if (!seen.empty()) {
        EXPECT_EQ(crash_outbox_entry_named(replaced(seen.back(), to_recorded(point, r.run))),
                  crash_outbox_entry_named(r.syncs[i]));
      }
      tally.add(restarted_and_retried(r, point, converge));
    }
    return tally;
  }

  CrashRetry restarted_and_retried(const Recorded& r, const TransferRun& point, const Converge& converge) {
    source_->wait_exit();
    EXPECT_TRUE(source_->start()) << source_->stderr_text();
    return converge(r, point);
  }

  static void report(const char* what, const char* where, const CrashTally& t, const char* resumed_means) {
    std::printf(
        "[ crash    ] %s, at every %s: %d crash points tried, %d converged (%d by a replay of the verified "
        "result; %d %s)\n",
        what, where, t.tried, t.converged, t.replayed, t.resumed, resumed_means);
    EXPECT_EQ(t.converged, t.tried);
  }

  // -- migration_authorize_transfer ------------------------------------------

  // A checkpointed universe and its authorization request; k = 0 is the
  // uninterrupted run.
  TransferRun authorize_point(int k) {
    TransferRun run;
    run.u = universe(1000 + k);
    run.op = crash_id("auth", k);
    checkpointed(run.u);
    run.container = reserved_container(run.u);
    run.request = authorize_request(run.u, run.op);
    return run;
  }

  // The result without what differs between runs (digests, sizes, times),
  // with the names of `run` written as the recorded run's.
  static std::string comparable_authorization(json result, const TransferRun& run, const TransferRun& recorded) {
    if (!result.is_object()) return result.dump();
    result.erase("handoff_sha256");
    result["handoff"].erase("issued_at");
    result["handoff"]["archive"].erase("sha256");
    result["handoff"]["archive"].erase("bytes");
    result["handoff"]["manifest"].erase("sha256");
    for (auto& [name, file] : result["files"].items()) {
      file.erase("sha256");
      file.erase("bytes");
    }
    result["resumed_after_interruption"] = false;
    return replaced(result.dump(), to_recorded(run, recorded));
  }

  // The outbox folder of the authorization `result` reports, its rows and
  // the source container, as they must be after any run; what the run left
  // (with its names written as the recorded run's) goes to `world`.
  bool authorized_world(const TransferRun& run, json result, json& world) {
    if (!result.is_object()) return false;
    const std::string id = result.value("authorization_id", "");
    json handoff = result["handoff"];
    const fs::path dir = outbox(id);
    const std::vector<std::string> published{"checkpoint.tar.zst", "handoff.json", "manifest.json"};
    bool good = !id.empty() && crash_names_in(dir) == published && crash_mode_of(dir) == 0700;
    for (const auto& file : published) good = good && crash_mode_of(dir / file) == 0600;
    // Each file hashes as the result records it.
    const std::string archive = crash_sha256_of(dir / "checkpoint.tar.zst");
    const std::string manifest = crash_sha256_of(dir / "manifest.json");
    const std::string handoff_file = crash_sha256_of(dir / "handoff.json");
    good =
        good && archive == handoff["archive"]["sha256"] && archive == result["files"]["checkpoint.tar.zst"]["sha256"];
    good = good && manifest == handoff["manifest"]["sha256"] && manifest == result["files"]["manifest.json"]["sha256"];
    good =
        good && handoff_file == result["handoff_sha256"] && handoff_file == result["files"]["handoff.json"]["sha256"];
    // The handoff document binds this run's reservation.
    json parsed = json::parse(file_text(dir / "handoff.json"), nullptr, false);
    good = good && parsed == handoff && parsed["authorization_id"] == id && parsed["universe_uuid"] == run.u &&
           parsed["checkpoint_operation_id"] == checkpoint_of(run.u) &&
           parsed["source_container_id"] == run.container && parsed["authorize_operation_id"] == run.op &&
           parsed["destination_host_uuid"] == destination_uuid_;
    // One authorization, and the reservation holding it.
    const json rows = transfer_authorizations(source_->state_dir(), run.u);
    json records = transfer_records(source_->state_dir(), run.u, id);
    good = good &&
           rows == json::array({{{"authorization_id", id},
                                 {"operation_id", run.op},
                                 {"state", "issued"},
                                 {"handoff_sha256", handoff_file}}}) &&
           records["reservation"]["detail"] == json({{"archive_sha256", archive},
                                                     {"manifest_sha256", manifest},
                                                     {"authorization_id", id},
                                                     {"handoff_sha256", handoff_file}});
    // The source stays the stopped, checkpointed container.
    json doc = inspected(run.u);
    good = good && doc["Id"] == run.container && doc["State"]["Status"] == "exited" &&
           doc["State"]["Checkpointed"] == true && operation_status(run.op) == "verified";
    EXPECT_TRUE(good) << "outbox " << json(crash_names_in(dir)).dump() << "\nresult " << result.dump() << "\nrows "
                      << rows.dump() << "\nrecords " << records.dump() << "\nsource " << doc["State"].dump()
                      << "\nstatus " << operation_status(run.op);
    world = json{{"rows", rows}, {"records", records}, {"state", doc["State"]["Status"]}};
    return good;
  }

  // Every outbox folder belongs to a completed authorization: nothing an
  // interrupted attempt started is left beside them.
  bool outbox_holds_only(const std::set<std::string>& ids) {
    const std::vector<std::string> expected(ids.begin(), ids.end());
    const auto found = crash_names_in(source_->state_dir() / "outbox");
    EXPECT_EQ(found, expected);
    return found == expected;
  }

  CrashRetry authorize_converges(const Recorded& r, const TransferRun& point) {
    json retried = ok(*source_, point.request);
    if (!retried.is_object()) return CrashRetry::diverged;
    json result = retried;
    const bool replay = retried.value("replayed", false);
    bool fresh_check = true;
    if (replay) {
      // The crash came after the journal recorded the verified result: the
      // fresh look at the outbox must find every file as recorded.
      result = retried["original_result"];
      json current = retried["current_artifacts"];
      fresh_check = current["outbox_directory"] == result["outbox_directory"];
      for (const char* file : {"checkpoint.tar.zst", "manifest.json", "handoff.json"})
        fresh_check = fresh_check && current["files"][file]["present"] == true &&
                      current["files"][file]["matches"] == true &&
                      current["files"][file]["sha256"] == result["files"][file]["sha256"];
      EXPECT_TRUE(fresh_check) << retried.dump();
    }
    const bool resumed = result.value("resumed_after_interruption", false);
    TransferRun run = point;
    run.authorization = result;
    json world;
    const bool same_world = authorized_world(run, result, world);
    if (same_world) published_.insert(result["authorization_id"].get<std::string>());
    const bool only = outbox_holds_only(published_);
    const std::string mine = comparable_authorization(result, run, r.run);
    const std::string theirs = comparable_authorization(r.result, r.run, r.run);
    EXPECT_EQ(mine, theirs);
    const bool same_rows = replaced(world.dump(), to_recorded(run, r.run)) == r.world.dump();
    EXPECT_TRUE(same_rows) << world.dump() << "\n" << r.world.dump();
    if (!(fresh_check && same_world && only && mine == theirs && same_rows)) return CrashRetry::diverged;
    return replay ? CrashRetry::replayed : resumed ? CrashRetry::resumed : CrashRetry::fresh;
  }

  Recorded record_authorize() {
    const Prepare prepare = [this](int k) { return authorize_point(k); };
    Recorded r = record(prepare);
    // The warm-up's folder and the recorded run's.
    for (const std::string& name : crash_names_in(source_->state_dir() / "outbox")) published_.insert(name);
    r.run.authorization = r.result;
    EXPECT_TRUE(authorized_world(r.run, r.result, r.world));
    EXPECT_EQ(r.result["resumed_after_interruption"], false);
    EXPECT_EQ(published_.size(), 2u);
    return r;
  }

  // -- migration_complete_transfer -------------------------------------------

  // A checkpointed, authorized universe with the destination's outcome in
  // the inbox, and the completion request; k = 0 is the uninterrupted run.
  TransferRun completion_point(int k, const std::string& outcome) {
    TransferRun run;
    run.u = universe(2000 + k);
    run.op = crash_id("done", k);
    checkpointed(run.u);
    run.container = reserved_container(run.u);
    run.authorization = ok(*source_, authorize_request(run.u, crash_id("auth", k)));
    const std::string id = run.authorization.value("authorization_id", "");
    run.outcome_text = deliver_outcome(
        source_->state_dir() / "inbox" / id,
        transfer_outcome(run.u, run.authorization, outcome, source_uuid_, destination_uuid_, kCrashRestoredId).dump(2) +
            "\n");
    run.request = journaled("migration_complete_transfer", run.op, run.u);
    run.request["authorization_id"] = id;
    return run;
  }

  static std::string comparable_completion(json result, const TransferRun& run, const TransferRun& recorded) {
    if (!result.is_object()) return result.dump();
    json observed = result["source_observed"];
    if (observed.is_object())
      result["source_observed"] = json{{"container_id", observed["container_id"]},
                                       {"state", observed["state"]},
                                       {"running", observed["running"]},
                                       {"exit_code", observed["exit_code"]}};
    result["resumed_after_interruption"] = false;
    return replaced(result.dump(), to_recorded(run, recorded));
  }

  // What the completion of `run` left: the records (times dropped), the
  // evidence folder's names, the inbox's and the source container; checks
  // that the evidence copy is the inbox's outcome byte for byte.
  json completed_world(const TransferRun& run) {
    const std::string id = run.authorization.value("authorization_id", "");
    json records = transfer_records(source_->state_dir(), run.u, id);
    EXPECT_EQ(records["authorization"]["outcome"], run.outcome_text);
    if (records["reservation"]["detail"].is_object()) records["reservation"]["detail"].erase("transferred_at");
    const fs::path evidence = source_->state_dir() / "migrations" / checkpoint_of(run.u);
    const fs::path copy = evidence / ("outcome-" + id + ".json");
    const fs::path delivered = source_->state_dir() / "inbox" / id / "outcome.json";
    const bool same_bytes = fs::exists(copy) && file_text(copy) == file_text(delivered) &&
                            file_text(copy) == run.outcome_text && crash_mode_of(copy) == 0600;
    EXPECT_TRUE(same_bytes) << copy;
    json doc = inspected(run.u);
    return json{
        {"records", records},
        {"evidence_copy_is_the_outcome", same_bytes},
        {"evidence_directory", crash_attempts_unnumbered(crash_names_in(evidence))},
        {"inbox", crash_names_in(delivered.parent_path())},
        {"source",
         {{"id", doc["Id"]}, {"status", doc["State"]["Status"]}, {"checkpointed", doc["State"]["Checkpointed"]}}},
        {"operation", operation_status(run.op)}};
  }

  CrashRetry completion_converges(const Recorded& r, const TransferRun& point) {
    json retried = ok(*source_, point.request);
    if (!retried.is_object()) return CrashRetry::diverged;
    json result = retried;
    const bool replay = retried.value("replayed", false);
    bool fresh_check = true;
    json records = transfer_records(source_->state_dir(), point.u, point.authorization.value("authorization_id", ""));
    if (replay) {
      // The crash came after the journal recorded the verified result: the
      // fresh look at the reservation must find it as it is stored.
      result = retried["original_result"];
      json current = retried["current_reservation"];
      fresh_check = current["state"] == records["reservation"]["state"] &&
                    current["detail"] == records["reservation"]["detail"] &&
                    current["state"] == result["reservation"]["state"];
      EXPECT_TRUE(fresh_check) << retried.dump();
    }
    const bool resumed = result.value("resumed_after_interruption", false);
    const std::string mine = comparable_completion(result, point, r.run);
    const std::string theirs = comparable_completion(r.result, r.run, r.run);
    EXPECT_EQ(mine, theirs);
    const std::string world = replaced(completed_world(point).dump(), to_recorded(point, r.run));
    EXPECT_EQ(world, r.world.dump());
    if (!(fresh_check && mine == theirs && world == r.world.dump())) return CrashRetry::diverged;
    return replay ? CrashRetry::replayed : resumed ? CrashRetry::resumed : CrashRetry::fresh;
  }

  Recorded record_completion(const Prepare& prepare, const char* reservation_state, const char* authorization_state) {
    Recorded r = record(prepare);
    r.world = completed_world(r.run);
    EXPECT_EQ(r.result["resumed_after_interruption"], false);
    EXPECT_EQ(r.world["records"]["reservation"]["state"], reservation_state);
    EXPECT_EQ(r.world["records"]["authorization"]["state"], authorization_state);
    EXPECT_EQ(r.world["evidence_copy_is_the_outcome"], true);
    EXPECT_EQ(r.world["operation"], "verified");
    return r;
  }

  void completion_crashes(const char* outcome, const char* reservation_state, const char* authorization_state,
                          bool podman, bool writes) {
    const Prepare prepare = [this, outcome](int k) { return completion_point(k, outcome); };
    const Converge converge = [this](const Recorded& r, const TransferRun& p) { return completion_converges(r, p); };
    Recorded r = record_completion(prepare, reservation_state, authorization_state);
    if (HasFailure()) return;
    const std::string what = std::string("complete (") + outcome + ")";
    const char* resumed_means = "by finishing the completion the interrupted attempt committed";
    if (podman) {
      ASSERT_FALSE(r.podman.empty());
      report(what.c_str(), "Podman invocation", at_every_podman_invocation(prepare, converge, r), resumed_means);
    }
    if (writes) {
      ASSERT_FALSE(r.syncs.empty());
      report(what.c_str(), "durable write", at_every_durable_write(prepare, converge, r), resumed_means);
    }
  }

  // -- migration_retire_source ----------------------------------------------

  // A universe whose transfer completed with a restored outcome, and the
  // retirement request; k = 0 is the uninterrupted run.
  TransferRun retirement_point(int k) {
    TransferRun run = completion_point(3000 + k, "restored");
    ok(*source_, run.request);
    run.earlier_operations = {run.op};
    run.op = crash_id("retire", k);
    run.request = journaled("migration_retire_source", run.op, run.u);
    run.request["authorization_id"] = run.authorization["authorization_id"];
    return run;
  }

  // What the retirement of `run` left: the records (times dropped), the
  // container and its own files gone, the evidence kept.
  json retired_world(const TransferRun& run) {
    const std::string id = run.authorization.value("authorization_id", "");
    json records = transfer_records(source_->state_dir(), run.u, id);
    if (records["reservation"]["detail"].is_object()) {
      records["reservation"]["detail"].erase("transferred_at");
      records["reservation"]["detail"].erase("retired_at");
    }
    const fs::path evidence = source_->state_dir() / "migrations" / checkpoint_of(run.u);
    const fs::path static_dir = source_->root() / "storage/overlay-containers" / run.container / "userdata";
    return json{{"records", records},
                {"container_present", source_->sim().container(name_of(run.u)).has_value()},
                {"static_dir_present", fs::exists(static_dir)},
                {"evidence_directory", crash_attempts_unnumbered(crash_names_in(evidence))},
                {"operation", operation_status(run.op)}};
  }

  CrashRetry retirement_converges(const Recorded& r, const TransferRun& point) {
    // Whether the interrupted attempt had already removed the container.
    const bool already_removed = !source_->sim().container(name_of(point.u)).has_value();
    json retried = ok(*source_, point.request);
    if (!retried.is_object()) return CrashRetry::diverged;
    json result = retried;
    const bool replay = retried.value("replayed", false);
    bool fresh_check = true;
    json records = transfer_records(source_->state_dir(), point.u, point.authorization.value("authorization_id", ""));
    if (replay) {
      result = retried["original_result"];
      json current = retried["current_reservation"];
      fresh_check =
          current["state"] == records["reservation"]["state"] && current["detail"] == records["reservation"]["detail"];
      EXPECT_TRUE(fresh_check) << retried.dump();
    }
    // A retry answers the removal its interrupted attempt made as that
    // removal, exactly as the uninterrupted run answered it.
    const std::string mine = replaced(result.dump(), to_recorded(point, r.run));
    EXPECT_EQ(mine, r.result.dump());
    const std::string world = replaced(retired_world(point).dump(), to_recorded(point, r.run));
    EXPECT_EQ(world, r.world.dump());
    if (!(fresh_check && mine == r.result.dump() && world == r.world.dump())) return CrashRetry::diverged;
    return replay ? CrashRetry::replayed : already_removed ? CrashRetry::resumed : CrashRetry::fresh;
  }

  void retirement_crashes(bool podman, bool writes) {
    const Prepare prepare = [this](int k) { return retirement_point(k); };
    const Converge converge = [this](const Recorded& r, const TransferRun& p) { return retirement_converges(r, p); };
    Recorded r = record(prepare);
    r.world = retired_world(r.run);
    EXPECT_EQ(r.result["action"], "removed");
    EXPECT_EQ(r.result["kept_checkpoint_files_removed"], true);
    EXPECT_EQ(r.world["records"]["reservation"]["state"], "transferred");
    EXPECT_EQ(r.world["records"]["reservation"]["detail"]["retired_by_operation"], r.run.op);
    EXPECT_EQ(r.world["container_present"], false);
    EXPECT_EQ(r.world["static_dir_present"], false);
    EXPECT_EQ(r.world["operation"], "verified");
    if (HasFailure()) return;
    const char* found_removed = "answered as the removal the interrupted attempt had made";
    if (podman) {
      ASSERT_FALSE(r.podman.empty());
      report("retire", "Podman invocation", at_every_podman_invocation(prepare, converge, r), found_removed);
    }
    if (writes) {
      ASSERT_FALSE(r.syncs.empty());
      report("retire", "durable write", at_every_durable_write(prepare, converge, r), found_removed);
    }
  }

  std::set<std::string> published_;  // the outbox folders of authorizations that converged
  int points_ = 0;                   // crash points prepared so far: each gets its own universe
};

constexpr const char* kAuthorizeResumed = "by publishing the authorization the interrupted attempt recorded";

TEST_F(TransferCrash, AuthorizeAtEveryPodmanInvocation) {
  const Prepare prepare = [this](int k) { return authorize_point(k); };
  const Converge converge = [this](const Recorded& r, const TransferRun& p) { return authorize_converges(r, p); };
  Recorded r = record_authorize();
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(r.podman.empty());
  report("authorize", "Podman invocation", at_every_podman_invocation(prepare, converge, r), kAuthorizeResumed);
}

TEST_F(TransferCrash, AuthorizeAtEveryDurableWrite) {
  const Prepare prepare = [this](int k) { return authorize_point(k); };
  const Converge converge = [this](const Recorded& r, const TransferRun& p) { return authorize_converges(r, p); };
  Recorded r = record_authorize();
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(r.syncs.empty());
  report("authorize", "durable write", at_every_durable_write(prepare, converge, r), kAuthorizeResumed);
}

TEST_F(TransferCrash, CompleteRestoredAtEveryPodmanInvocation) {
  completion_crashes("restored", "transferred", "completed_restored", true, false);
}

TEST_F(TransferCrash, CompleteRestoredAtEveryDurableWrite) {
  completion_crashes("restored", "transferred", "completed_restored", false, true);
}

TEST_F(TransferCrash, CompleteNotRestoredAtEveryPodmanInvocationAndDurableWrite) {
  completion_crashes("not_restored", "checkpointed", "ended_not_restored", true, true);
}

TEST_F(TransferCrash, RetireAtEveryPodmanInvocationAndDurableWrite) { retirement_crashes(true, true); }

}  // namespace
}  // namespace zandrel::integration
