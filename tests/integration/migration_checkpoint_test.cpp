// migration_checkpoint on the simulated host, through the real daemon: the
// verified checkpoint whole, every way a capture or its proof fails, a
// checkpoint stopped through its scope, a source started again behind the
// daemon's back, the refusals before anything is reserved, the order in
// which the proven checkpoint reaches the disk, and the replay that re-hashes
// what was preserved.
#include "checkpoint_support.h"
#include "fixture/sync_kill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

namespace zandrel::integration {
namespace {

// Adds nothing to CheckpointTest; every helper used below (running, checkpoint_request, ok,
// refused, reservation, artifacts, sim, count) comes from it.
class MigrationCheckpoint : public CheckpointTest {};

// One request must return the whole verified result. It must leave a checkpointed reservation
// whose digests match the files on disk and a manifest that binds them, keep exactly six files at
// mode 0600, and run one Podman checkpoint inside a systemd scope without starting the source
// again.
TEST_F(MigrationCheckpoint, VerifiesTheCheckpointAndPreservesItsArtifacts) {
  const Universe u = running(1);
  // Read before the request, so the reservation's and manifest's container_started_at can be
  // checked against the run that was suspended.
  const json before = inspect_doc(name_of(u.uuid));
  // Clearing the call log here makes every later count cover this request only, not the setup done
  // by running().
  sim().clear_calls();
  json result = ok(checkpoint_request(u, "ckpt-1"));
  const std::int64_t attempt = last_attempt("ckpt-1");
  const fs::path dir = artifacts("ckpt-1");
  const json after = inspect_doc(name_of(u.uuid));

  // The digests come from the files themselves, so the result, the reservation and the manifest
  // are each checked against what is on disk rather than against one another.
  const std::string archive_sha256 = sha256_of(dir / "checkpoint.tar.zst");
  const std::string manifest_sha256 = sha256_of(dir / "manifest.json");
  // Reinserted as is into the whole-result comparison below, so only the members checked here are
  // pinned and any others are left free.
  json observed = result["source_observed"];
  EXPECT_EQ(observed["container_id"], u.id);
  EXPECT_EQ(observed["state"], "exited");
  EXPECT_EQ(observed["running"], false);
  EXPECT_EQ(observed["checkpointed"], true);
  EXPECT_EQ(observed["checkpointed_at"], after["State"]["CheckpointedAt"]);
  // Compared as one object, so any extra or missing member fails; image_id is image() without its
  // first seven characters, and bytes is the archive's real size.
  EXPECT_EQ(result, (json{{"status", "verified"},
                          {"operation", "migration_checkpoint"},
                          {"universe_uuid", u.uuid},
                          {"container_id", u.id},
                          {"image_id", image().substr(7)},
                          {"source_host_uuid", host_uuid_},
                          {"destination_host_uuid", kOther},
                          {"artifact_directory", dir.string()},
                          {"archive",
                           {{"file", "checkpoint.tar.zst"},
                            {"bytes", fs::file_size(dir / "checkpoint.tar.zst")},
                            {"sha256", archive_sha256}}},
                          {"manifest", {{"file", "manifest.json"}, {"sha256", manifest_sha256}}},
                          {"runtime_git_id", "v3.15.5.3"},
                          {"source_observed", observed},
                          {"finalized_after_interruption", false},
                          {"reservation", {{"state", "checkpointed"}}},
                          {"authority", kAuthority},
                          {"scope", kScope}}));

  const json reserved = reservation(u.uuid);
  EXPECT_EQ(reserved["state"], "checkpointed");
  // The detail holds exactly the two digests, the values a replay or later step verifies against.
  EXPECT_EQ(reserved["detail"], (json{{"archive_sha256", archive_sha256}, {"manifest_sha256", manifest_sha256}}));
  EXPECT_EQ(reserved["operation_id"], "ckpt-1");
  EXPECT_EQ(reserved["container_id"], u.id);
  EXPECT_EQ(reserved["image_id"], image().substr(7));
  EXPECT_EQ(reserved["source_host_uuid"], host_uuid_);
  EXPECT_EQ(reserved["destination_host_uuid"], kOther);
  // The reservation keeps the start time of the run that was checkpointed, which is what lets a
  // retry tell the same process from one started again.
  EXPECT_EQ(reserved["container_started_at"], before["State"]["StartedAt"]);

  // The manifest binds the archive, the dump log and the reservation.
  const std::string manifest_text = read(dir / "manifest.json");
  // Parsing and re-dumping with an indent of two plus a newline must give the exact bytes, so the
  // manifest is written in that canonical layout and its digest depends on it.
  const json manifest = json::parse(manifest_text);
  EXPECT_EQ(manifest_text, manifest.dump(2) + "\n");
  // Only the count of runtime.sha256 entries is pinned; the full comparison below reuses
  // manifest["runtime"] itself.
  EXPECT_EQ(manifest["runtime"]["sha256"].size(), 3u);
  // reserved_at must equal the reservation's created_at, and checkpointed_at the container's
  // CheckpointedAt after the request, which ties the manifest to both.
  EXPECT_EQ(manifest, (json{{"archive",
                             {{"bytes", result["archive"]["bytes"]},
                              {"compression", "zstd"},
                              {"file", "checkpoint.tar.zst"},
                              {"sha256", archive_sha256}}},
                            {"authority", kAuthority},
                            {"checkpointed_at", after["State"]["CheckpointedAt"]},
                            {"container_id", u.id},
                            {"container_started_at", before["State"]["StartedAt"]},
                            {"destination_host_uuid", kOther},
                            {"dump_log", {{"file", "dump.log"}, {"sha256", sha256_of(dir / "dump.log")}}},
                            {"format", "zandrel-source-checkpoint/1"},
                            {"image_id", image().substr(7)},
                            {"operation_id", "ckpt-1"},
                            {"reserved_at", reserved["created_at"]},
                            {"runtime", manifest["runtime"]},
                            {"runtime_blockers_at_finalization", json::array()},
                            {"scope", kScope},
                            {"source_host_uuid", host_uuid_},
                            {"universe_uuid", u.uuid}}));
  // The runtime's version text is recorded verbatim, the embedded newline included.
  EXPECT_EQ(manifest["runtime"]["version"], "Version: 3.15\nGitID: v3.15.5.3");

  // The dump log is Podman's own, copied; the archive lists the checkpoint.
  EXPECT_EQ(read(dir / "dump.log"), read(static_dir(u.id) / "dump.log"));
  // The marker is what the proof looks for in the copied log; the missing_marker case below fails
  // on its absence.
  EXPECT_NE(read(dir / "dump.log").find("Dumping finished successfully"), std::string::npos);
  // The archive must list at least these three entries; others may be present.
  const auto entries = archive_entries(dir / "checkpoint.tar.zst");
  for (const char* entry : {"checkpoint/inventory.img", "config.dump", "spec.dump"})
    EXPECT_NE(std::find(entries.begin(), entries.end(), entry), entries.end()) << entry;
  // preflight.json uses the same canonical layout and records the container as it stood before
  // suspension: running, with one process.
  const std::string preflight_text = read(dir / "preflight.json");
  const json preflight = json::parse(preflight_text);
  EXPECT_EQ(preflight_text, preflight.dump(2) + "\n");
  EXPECT_EQ(preflight["container"]["container_id"], u.id);
  EXPECT_EQ(preflight["container"]["running"], true);
  EXPECT_EQ(preflight["processes"]["processes"].size(), 1u);
  // The attempt's stdout parses as JSON carrying the statistics that --print-stats asks for; a
  // successful attempt's stderr is empty.
  EXPECT_TRUE(json::parse(read(dir / attempt_file("checkpoint-attempt-", attempt, ".stdout")))
                  .contains("container_statistics"));
  EXPECT_EQ(read(dir / attempt_file("checkpoint-attempt-", attempt, ".stderr")), "");

  // names_in returns names sorted, so stderr precedes stdout here; the directory holds these six
  // files and nothing left over.
  const std::string a = std::to_string(attempt);
  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{"checkpoint-attempt-" + a + ".stderr", "checkpoint-attempt-" + a + ".stdout",
                                      "checkpoint.tar.zst", "dump.log", "manifest.json", "preflight.json"}));
  // Every directory on the path, the operation's TMPDIR under .tmp included, is private to its
  // owner.
  EXPECT_EQ(mode_of(migrations()), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(migrations() / ".tmp"), 0700u);
  EXPECT_EQ(mode_of(migrations() / ".tmp" / "ckpt-1"), 0700u);
  for (const std::string& name : names_in(dir)) EXPECT_EQ(mode_of(dir / name), 0600u) << name;

  // One checkpoint, in the operation's scope, bounded, with the runtime's
  // PATH and the operation's own TMPDIR; nothing started the source again.
  const std::vector<std::string> command = {
      "container",       "checkpoint", "--export=" + (dir / "checkpoint.tar.zst").string(),
      "--compress=zstd", "--keep",     "--file-locks",
      "--print-stats",   u.id};
  // Exactly one checkpoint command ran; the expected argv below exports to the archive path with
  // zstd, keeps the container, takes file locks and prints statistics.
  ASSERT_EQ(count({"container", "checkpoint"}), 1u);
  // checkpoint_call_index() picks the checkpoint out of the full call log, which also holds other
  // Podman calls.
  const json call = sim().calls()[checkpoint_call_index()];
  EXPECT_EQ(call["args"], command);
  // TMPDIR is the operation's own directory under .tmp, the one checked for 0700 above.
  EXPECT_EQ(call["env"]["TMPDIR"], (migrations() / ".tmp" / "ckpt-1").string());
  EXPECT_EQ(call["env"]["PATH"], "/opt/zandrel-vzcriu-kit/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  // The scope line runs env -u INVOCATION_ID, so the checkpoint must not see that variable.
  EXPECT_FALSE(call["env"].contains("INVOCATION_ID"));
  EXPECT_EQ(call["stdin"], "devnull");
  // The limit the simulator recorded for the checkpoint must be bound(300), the same words spliced
  // into the scope line below.
  EXPECT_EQ(sim().bound_of({"container", "checkpoint"}), bound(300));
  const auto scoped = sim().calls("systemd-run");
  // One systemd-run only; its argv is scope flags, a unit named after the operation, env -u
  // INVOCATION_ID, the bound words, then /usr/bin/podman and the same command, in that order.
  ASSERT_EQ(scoped.size(), 1u);
  std::vector<std::string> scope_line = {"--scope", "--quiet",      "--collect", "--unit=" + unit_of("ckpt-1"),
                                         "--",      "/usr/bin/env", "-u",        "INVOCATION_ID"};
  for (const auto& word : bound(300)) scope_line.push_back(word);
  scope_line.push_back("/usr/bin/podman");
  scope_line.insert(scope_line.end(), command.begin(), command.end());
  EXPECT_EQ(scoped[0]["args"], scope_line);
  // No start call and an exited source: the checkpoint never resumes what it suspended.
  EXPECT_EQ(count({"start"}), 0u);
  EXPECT_EQ(status_of(name_of(u.uuid)), "exited");
  // The scope is run with --collect and must be gone within ten seconds after the request returns.
  EXPECT_TRUE(host().wait_unit_gone(unit_of("ckpt-1"), std::chrono::seconds(10)));
}

// A blocker found only at finalization is written to the manifest without failing the checkpoint.
// The hook holds the dump at "dumping" until "go", a window in which the self-check is broken
// after the preconditions passed.
TEST_F(MigrationCheckpoint, RuntimeBlockersAtFinalizationAreRecordedNotEnforced) {
  const Universe u = running(1);
  sim().add_hook(Hook("kit-criu", {"dump"}).touch("dumping").wait("go"));
  // Run on another thread so this one can change the kit's config while the request waits in the
  // hook; get() joins it.
  auto pending = std::async(std::launch::async, [&] { return host().request(checkpoint_request(u, "ckpt-1")); });
  ASSERT_TRUE(sim().wait_signal("dumping", std::chrono::seconds(60)));
  // The runtime fails its self-check once the dump is under way.
  sim().set_config("kit", {{"check_code", 1}});
  sim().signal("go");
  const json reply = pending.get();
  // Still ok, even though the self-check now fails.
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  const json manifest = read_json(artifacts("ckpt-1") / "manifest.json");
  EXPECT_EQ(manifest["runtime_blockers_at_finalization"], json::array({"private runtime `criu check` failed"}));
  EXPECT_EQ(manifest["runtime"]["check"], "Error: check failed");
  EXPECT_EQ(reservation(u.uuid)["state"], "checkpointed");
}

// One case per simulated failure: each must give its error text and details, leave the reservation
// checkpoint_failed and the operation failed, keep exactly the listed files, and leave the source
// in the stated state without starting it.
TEST_F(MigrationCheckpoint, AFailedCaptureOrProofLeavesTheReservationFailedAndTheSourceAlone) {
  const std::string unverified = "Checkpoint could not be verified: ";
  const std::string not_restarted = "; the source was not restarted";
  const std::string marker_reason = "dump log does not show a successful dump by the qualified private runtime";
  struct Case {
    const char* variant;
    std::string error;
    std::string reason;  // the proof's, or empty for a failed command
    const char* state_after;
    std::vector<std::string> kept;  // besides preflight.json and the attempt's outputs
    // What Podman's world does right after the checkpoint command, if anything.
    std::vector<std::string> then = {};
  } cases[] = {
      {"fail",
       "Checkpoint failed; the source was not restarted and diagnostics are preserved",
       "",
       "running",
       {"failure-attempt-@.json"}},
      {"missing_marker",
       unverified + marker_reason + not_restarted,
       marker_reason,
       "exited",
       {"checkpoint.tar.zst", "dump.log"}},
      {"wrong_gitid",
       unverified + marker_reason + not_restarted,
       marker_reason,
       "exited",
       {"checkpoint.tar.zst", "dump.log"}},
      {"missing_entry",
       unverified + "archive is unreadable or lacks the expected checkpoint entries" + not_restarted,
       "archive is unreadable or lacks the expected checkpoint entries",
       "exited",
       {"checkpoint.tar.zst"}},
      {"empty_archive",
       unverified + "archive is missing or empty" + not_restarted,
       "archive is missing or empty",
       "exited",
       {"checkpoint.tar.zst"}},
      {"no_archive",
       unverified + "archive is missing or empty" + not_restarted,
       "archive is missing or empty",
       "exited",
       {}},
      // Podman no longer reports the dump log it kept.
      {"ok",
       unverified + "CRIU dump log is unavailable" + not_restarted,
       "CRIU dump log is unavailable",
       "exited",
       {"checkpoint.tar.zst"},
       {"sim-set", "@", "checkpoint_log", "false"}},
      {"ok",
       unverified + "source container disappeared" + not_restarted,
       "source container disappeared",
       "absent",
       {"checkpoint.tar.zst"},
       {"rm", "--force", "@"}},
  };
  // n numbers both the universe and the operation, so the cases share no container or artifact
  // directory.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " " + c.error);
    // Each universe gets the case's checkpoint variant, so the failure belongs to that container
    // alone.
    const Universe u = running(++n, {{"process_image", "musl"}, {"checkpoint_variant", c.variant}});
    const std::string op = "ckpt-" + std::to_string(n);
    // When a case has `then`, "@" becomes the container name and a hook runs that Podman command
    // right after the checkpoint, so the proof sees the changed world.
    if (!c.then.empty()) {
      std::vector<std::string> then = c.then;
      std::replace(then.begin(), then.end(), std::string("@"), name_of(u.uuid));
      sim().add_hook(Hook("podman", {"container", "checkpoint"}).run().podman(then));
    }
    sim().clear_calls();
    json reply = refused(checkpoint_request(u, op));
    const std::int64_t attempt = last_attempt(op);
    const fs::path dir = artifacts(op);
    const json details = reply.value("details", json::object());
    EXPECT_EQ(reply["error"], c.error);
    // An empty reason marks the failed command: details carry the attempt, exit code 125, a stderr
    // tail equal to the whole stderr file and checkpointed null, and the same details are written
    // canonically to failure-attempt-N.json.
    if (c.reason.empty()) {
      const std::string err = read(dir / attempt_file("checkpoint-attempt-", attempt, ".stderr"));
      EXPECT_NE(err.find("criu failed"), std::string::npos) << err;
      EXPECT_EQ(details, (json{{"attempt", attempt},
                               {"exit_code", 125},
                               {"stderr_tail", err},
                               {"observed", details["observed"]},
                               {"checkpointed", nullptr}}));
      EXPECT_EQ(read(dir / attempt_file("failure-attempt-", attempt, ".json")), details.dump(2) + "\n");
    } else {
      // A failed proof records only its reason and what it observed.
      EXPECT_EQ(details, (json{{"reason", c.reason}, {"observed", details["observed"]}}));
    }
    // A removed container gives observed null; otherwise the state is running when the command
    // failed before suspending and exited when the dump ran but its proof failed.
    if (std::string(c.state_after) == "absent") {
      EXPECT_EQ(details["observed"], nullptr);
    } else {
      EXPECT_EQ(details["observed"]["container_id"], u.id);
      EXPECT_EQ(details["observed"]["state"], c.state_after);
    }
    EXPECT_EQ(reservation(u.uuid)["state"], "checkpoint_failed");
    // The reservation's detail is the very details the reply returned.
    EXPECT_EQ(reservation(u.uuid)["detail"], details);
    EXPECT_EQ(query("SELECT status FROM operations WHERE id='" + op + "'"), "failed");

    // "@" in a kept name becomes the attempt number: failure-attempt-@.json becomes
    // failure-attempt-7.json for attempt 7; the list is sorted to match names_in.
    std::vector<std::string> kept = {"preflight.json", attempt_file("checkpoint-attempt-", attempt, ".stderr"),
                                     attempt_file("checkpoint-attempt-", attempt, ".stdout")};
    for (std::string name : c.kept) {
      if (auto at = name.find('@'); at != std::string::npos) name.replace(at, 1, std::to_string(attempt));
      kept.push_back(name);
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir), kept);
    EXPECT_EQ(mode_of(dir), 0700u);
    for (const std::string& name : names_in(dir)) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
    // Nothing restarted the source, and nothing was proven.
    EXPECT_EQ(count({"start"}), 0u);
    EXPECT_EQ(status_of(name_of(u.uuid)), c.state_after);
    // Clearing the hook keeps one case's post-checkpoint command from firing in the next case.
    sim().clear_hooks();
  }
}

// The long dump duration means only the systemctl stop of the scope ends it; the reply then
// reports a failed command with no exit code.
TEST_F(MigrationCheckpoint, ACheckpointStoppedThroughItsScopeFailsAndTheSameProcessIsCapturedAgain) {
  const Universe u = running(1);
  sim().set_config("checkpoint", {{"duration_ms", 600000}});
  sim().add_hook(Hook("kit-criu", {"dump"}).touch("dumping"));
  auto pending = std::async(std::launch::async, [&] { return host().request(checkpoint_request(u, "ckpt-stop")); });
  ASSERT_TRUE(sim().wait_signal("dumping", std::chrono::seconds(60)));
  EXPECT_EQ(host().run_in_host({"/usr/bin/systemctl", "stop", unit_of("ckpt-stop")}).code, 0);
  const json reply = pending.get();
  const std::int64_t first = last_attempt("ckpt-stop");
  EXPECT_EQ(reply["error"], "Checkpoint failed; the source was not restarted and diagnostics are preserved");
  // Stopped by a signal: no exit code.
  EXPECT_EQ(reply["details"]["exit_code"], nullptr);
  EXPECT_EQ(reply["details"]["attempt"], first);
  EXPECT_EQ(reply["details"]["observed"]["state"], "running");
  EXPECT_EQ(reservation(u.uuid)["state"], "checkpoint_failed");
  EXPECT_EQ(status_of(name_of(u.uuid)), "running");

  // The same process, still running: a retry captures it again.
  sim().clear_hooks();
  sim().set_config("checkpoint", json::object());
  json result = ok(checkpoint_request(u, "ckpt-stop"));
  const std::int64_t second = last_attempt("ckpt-stop");
  EXPECT_EQ(result["finalized_after_interruption"], false);
  EXPECT_EQ(reservation(u.uuid)["state"], "checkpointed");
  const fs::path dir = artifacts("ckpt-stop");
  for (std::int64_t a : {first, second})
    for (const char* suffix : {".stdout", ".stderr"})
      EXPECT_TRUE(fs::exists(dir / attempt_file("checkpoint-attempt-", a, suffix))) << a << suffix;
  EXPECT_TRUE(fs::exists(dir / attempt_file("failure-attempt-", first, ".json")));
}

// The hook starts the container right after the checkpoint command, so the proof finds it running
// and must refuse.
TEST_F(MigrationCheckpoint, ASourceStartedAgainBeforeTheProofIsNeitherProvenNorRecaptured) {
  const Universe u = running(1);
  const std::string name = name_of(u.uuid);
  sim().add_hook(Hook("podman", {"container", "checkpoint"}).run().podman({"start", name}));
  json reply = refused(checkpoint_request(u, "ckpt-1"));
  EXPECT_EQ(reply["error"],
            "Checkpoint could not be verified: source is not the reserved container in a checkpointed, stopped state; "
            "the source was not restarted");
  EXPECT_EQ(reply["details"]["reason"], "source is not the reserved container in a checkpointed, stopped state");
  EXPECT_EQ(reply["details"]["observed"]["state"], "running");
  EXPECT_EQ(reservation(u.uuid)["state"], "checkpoint_failed");
  // No manifest: the proof stopped before anything was bound.
  EXPECT_FALSE(fs::exists(artifacts("ckpt-1") / "manifest.json"));

  // A retry finds another run of the container: it is left alone.
  sim().clear_hooks();
  sim().clear_calls();
  // Read before the retry, so the details can be checked against the run now present.
  const json now = inspect_doc(name);
  reply = refused(checkpoint_request(u, "ckpt-1"));
  EXPECT_EQ(reply["error"],
            "The reserved source is neither checkpointed by this operation nor the same running process; nothing was "
            "restarted or recaptured");
  EXPECT_EQ(reply["details"]["checkpointed"], nullptr);
  EXPECT_EQ(reply["details"]["checkpointed_at"], now["State"]["CheckpointedAt"]);
  EXPECT_EQ(reply["details"]["observed"]["started_at"], now["State"]["StartedAt"]);
  // The refusal's details replace the reservation's detail.
  EXPECT_EQ(reservation(u.uuid)["detail"], reply["details"]);
  EXPECT_EQ(count({"container", "checkpoint"}), 0u);
  EXPECT_EQ(status_of(name), "running");
}

// Each case arranges one obstacle; the refused request must leave the reservation, the history,
// the migrations listing, Podman, the scope and the source's status exactly as they were.
TEST_F(MigrationCheckpoint, RefusalsBeforeTheReservationChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(MigrationCheckpoint&, const Universe&, const std::string& op)> arrange;
    std::string error;
    std::function<json(MigrationCheckpoint&, const Universe&)> details;  // null: a plain error
  };
  const Case cases[] = {
      {"a stopped source",
       [](MigrationCheckpoint& t, const Universe& u, const std::string&) {
         // The source is stopped through a stop operation of its own, not directly through Podman.
         t.ok(stop_request("stop-" + u.uuid, u.uuid));
       },
       "Checkpoint preconditions not met; nothing was reserved, suspended or written",
       [](MigrationCheckpoint&, const Universe&) {
         return json::array({"container state exited is not running; only a running process can be checkpointed"});
       }},
      {"a runtime that fails its self-check",
       [](MigrationCheckpoint& t, const Universe&, const std::string&) {
         t.sim().set_config("kit", {{"check_code", 1}});
       },
       "Checkpoint preconditions not met; nothing was reserved, suspended or written",
       [](MigrationCheckpoint&, const Universe&) { return json::array({"private runtime `criu check` failed"}); }},
      {"another operation's reservation",
       [](MigrationCheckpoint& t, const Universe& u, const std::string&) {
         // Another operation's checkpointed reservation blocks this one, and the details show it
         // as stored.
         t.put_reservation(u, "ckpt-other", "checkpointed", {{"archive_sha256", "a"}, {"manifest_sha256", "m"}});
       },
       "Universe is already reserved by migration operation ckpt-other (state checkpointed)",
       [](MigrationCheckpoint& t, const Universe& u) {
         json view = t.reservation(u.uuid);
         return json{{"reservation", view}};
       }},
      {"another operation's abandoned reservation",
       [](MigrationCheckpoint& t, const Universe& u, const std::string&) {
         // Even abandoned, another operation's reservation blocks; only released and collected
         // ones make room, as the next test shows.
         t.put_reservation(u, "ckpt-other", "abandoned");
       },
       "Universe is already reserved by migration operation ckpt-other (state abandoned)",
       [](MigrationCheckpoint& t, const Universe& u) {
         return json{{"reservation", t.reservation(u.uuid)}};
       }},
      {"an artifact directory holding a file",
       [](MigrationCheckpoint& t, const Universe&, const std::string& op) {
         // A non-empty artifact directory without a reservation is refused with no details; the
         // stray file is checked after the loop.
         fs::create_directories(t.artifacts(op));
         ASSERT_TRUE(testhost::sim::overwrite_in_place(t.artifacts(op) / "stray", "left by someone"));
       },
       "An artifact directory for this operation exists without a reservation and is not empty; refusing to reuse it",
       nullptr},
      // A settled reservation stays where it is until a checkpoint can take
      // its place: its kept checkpoint is what a local restore resumes.
      {"a released universe, stopped since",
       [](MigrationCheckpoint& t, const Universe& u, const std::string&) {
         // A released reservation does not skip the preconditions: the stopped source is what is
         // refused, and the reservation stays as it was.
         t.ok(stop_request("stop-" + u.uuid, u.uuid));
         t.put_reservation(u, "ckpt-old", "released", {{"released_by_operation", "release-1"}});
       },
       "Checkpoint preconditions not met; nothing was reserved, suspended or written",
       [](MigrationCheckpoint&, const Universe&) {
         return json::array({"container state exited is not running; only a running process can be checkpointed"});
       }},
      {"a collected universe whose checkpoint is refused",
       [](MigrationCheckpoint& t, const Universe& u, const std::string&) {
         // A collected reservation is likewise kept when the self-check refuses the checkpoint.
         t.put_reservation(u, "ckpt-old", "collected", {{"collected_by_operation", "gc-1"}});
         t.sim().set_config("kit", {{"check_code", 1}});
       },
       "Checkpoint preconditions not met; nothing was reserved, suspended or written",
       [](MigrationCheckpoint&, const Universe&) { return json::array({"private runtime `criu check` failed"}); }},
  };
  // n starts at zero, so the stray-file case runs as ckpt-refused-5, the directory read after the
  // loop.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Universe u = running(++n);
    const std::string op = "ckpt-refused-" + std::to_string(n);
    c.arrange(*this, u, op);
    // An ASSERT inside arrange only returns from the lambda, so this stops the test rather than
    // send the request for a half-arranged case.
    if (HasFatalFailure()) return;
    // Snapshots taken after arranging, so the comparisons below cover only what the refused
    // request did.
    const json reserved = reservation(u.uuid);
    const auto dirs = names_in(migrations());
    const json status = status_of(name_of(u.uuid));
    sim().clear_calls();
    json reply = refused(checkpoint_request(u, op));
    EXPECT_EQ(reply["error"], c.error);
    if (!c.details) {
      EXPECT_FALSE(reply.contains("details"));
    } else if (c.error.rfind("Checkpoint preconditions", 0) == 0) {
      EXPECT_EQ(reply["details"]["blockers"], c.details(*this, u));
      EXPECT_EQ(reply["details"]["facts"]["container"]["container_id"], u.id);
    } else {
      EXPECT_EQ(reply["details"], c.details(*this, u));
    }
    EXPECT_EQ(reservation(u.uuid), reserved);
    EXPECT_EQ(history(u.uuid), json::array());
    EXPECT_EQ(names_in(migrations()), dirs);
    EXPECT_EQ(count({"container", "checkpoint"}), 0u);
    EXPECT_EQ(sim().calls("systemd-run").size(), 0u);
    EXPECT_EQ(status_of(name_of(u.uuid)), status);
    // Resets the kit so a failing self-check does not leak into the next case.
    sim().set_config("kit", json::object());
  }
  // The refused request must have left the stray file of the fifth case untouched.
  EXPECT_EQ(read(artifacts("ckpt-refused-5") / "stray"), "left by someone");
}

// An empty directory created at 0755 is reused and tightened to 0700; a released or collected
// reservation is moved to history before the new one is written.
TEST_F(MigrationCheckpoint, AnEmptyArtifactDirectoryIsReusedAndASettledReservationIsArchivedFirst) {
  const Universe u = running(1);
  fs::create_directories(artifacts("ckpt-1"));
  fs::permissions(artifacts("ckpt-1"), fs::perms(0755));
  EXPECT_EQ(ok(checkpoint_request(u, "ckpt-1"))["reservation"]["state"], "checkpointed");
  EXPECT_EQ(mode_of(artifacts("ckpt-1")), 0700u);

  // A reservation an earlier migration left settled makes room for this one.
  for (const char* settled : {"released", "collected"}) {
    SCOPED_TRACE(settled);
    // Universe 2 for released and 3 for collected, both distinct from u.
    const Universe v = running(settled[0] == 'r' ? 2 : 3);
    const json detail = {{"settled_by", std::string("op-") + settled}};
    put_reservation(v, "ckpt-old", settled, detail);
    const std::string op = std::string("ckpt-after-") + settled;
    json result = ok(checkpoint_request(v, op));
    EXPECT_EQ(result["reservation"]["state"], "checkpointed");
    EXPECT_EQ(reservation(v.uuid)["operation_id"], op);
    // The history entry keeps the old operation, state and detail, plus archived_by_operation
    // naming the checkpoint that took its place.
    EXPECT_EQ(
        history(v.uuid),
        (json::array(
            {{{"operation_id", "ckpt-old"}, {"state", settled}, {"detail", detail}, {"archived_by_operation", op}}})));
  }
}

// The archive's fsync must be followed at once by its directory's fsync, and a crash at the
// directory's sync must find nothing of the proof recorded.
TEST_F(MigrationCheckpoint, TheArchiveAndItsDirectoryReachTheDiskBeforeTheCheckpointIsRecorded) {
  // A first checkpoint makes what every later one finds, so the runs compare.
  ok(checkpoint_request(running(9), "ckpt-warm-up"));
  const Universe u = running(1);
  std::vector<std::string> syncs;
  {
    testhost::SyncKill tracer(host().daemon_pid(), 0, host().root() / "syncs");
    ASSERT_TRUE(tracer.attached());
    ok(checkpoint_request(u, "ckpt-1"));
    syncs = tracer.seen();
  }
  const std::string dir = artifacts("ckpt-1").string();
  const auto archive = std::find(syncs.begin(), syncs.end(), "fsync " + dir + "/checkpoint.tar.zst");
  ASSERT_NE(archive, syncs.end()) << json(syncs).dump(1);
  // Guards the dereference of the next entry below.
  ASSERT_NE(archive + 1, syncs.end()) << json(syncs).dump(1);
  EXPECT_EQ(*(archive + 1), "fsync " + dir) << json(syncs).dump(1);
  // If the archive's fsync is at index 4, the directory's is the sixth sync: 4 + 2 = 6.
  const long directory = static_cast<long>(archive - syncs.begin()) + 2;  // counted from 1

  // Killed at the directory's sync, a second checkpoint has recorded nothing
  // of its proof: the database sync that says `checkpointed` comes after.
  const Universe v = running(2);
  {
    // Killed at the entry of that sync: the request gets a fixture error, exactly that many syncs
    // were seen, and the last is the new operation's directory.
    testhost::SyncKill kill(host().daemon_pid(), directory, host().root() / "syncs");
    ASSERT_TRUE(kill.attached());
    EXPECT_TRUE(host().request(checkpoint_request(v, "ckpt-2")).contains("fixture_error"));
    const auto seen = kill.seen();
    ASSERT_EQ(seen.size(), static_cast<size_t>(directory));
    EXPECT_EQ(seen.back(), "fsync " + artifacts("ckpt-2").string());
  }
  host().wait_exit();
  ASSERT_TRUE(host().start()) << host().stderr_text();
  // After restart the reservation is still checkpointing, with no manifest and no verified
  // operation: the database write comes after the killed sync.
  EXPECT_EQ(reservation(v.uuid)["state"], "checkpointing");
  EXPECT_FALSE(fs::exists(artifacts("ckpt-2") / "manifest.json"));
  EXPECT_NE(query("SELECT status FROM operations WHERE id='ckpt-2'"), "verified");
  // The retry proves the dump the interrupted attempt made.
  ASSERT_TRUE(host().wait_unit_gone(unit_of("ckpt-2"), std::chrono::seconds(60)));
  const json retried = ok(checkpoint_request(v, "ckpt-2"));
  EXPECT_EQ(retried["finalized_after_interruption"], true);
  EXPECT_EQ(reservation(v.uuid)["state"], "checkpointed");
}

// Repeating the request of a verified operation replays it: the original result comes back and the
// preserved files are hashed again each time.
TEST_F(MigrationCheckpoint, AReplayReHashesThePreservedArtifactsAndFailsClosedOnTampering) {
  const Universe u = running(1);
  const json result = ok(checkpoint_request(u, "ckpt-1"));
  const fs::path dir = artifacts("ckpt-1");
  const json intact = {{"archive_present", true},
                       {"archive_sha256", result["archive"]["sha256"]},
                       {"archive_sha256_matches", true},
                       {"manifest_sha256_matches", true},
                       {"dump_log_sha256_matches", true}};
  // Each call repeats the request and drops observed_at, which differs on every replay and must be
  // an unsigned number.
  auto current_artifacts = [&] {
    json replay = ok(checkpoint_request(u, "ckpt-1"));
    json artifacts = replay.value("current_artifacts", json::object());
    EXPECT_TRUE(artifacts["observed_at"].is_number_unsigned());
    artifacts.erase("observed_at");
    return artifacts;
  };

  sim().clear_calls();
  json replay = ok(checkpoint_request(u, "ckpt-1"));
  EXPECT_EQ(replay["replayed"], true);
  EXPECT_EQ(replay["historical"], true);
  EXPECT_EQ(replay["original_result"], result);
  EXPECT_EQ(replay["current_matches_recorded_container"], true);
  EXPECT_EQ(replay["current"]["container_id"], u.id);
  // verified_at is the finish time of the attempt whose outcome is verified.
  EXPECT_EQ(replay["verified_at"],
            std::stoll(query("SELECT CAST(finished_at AS TEXT) FROM operation_attempts WHERE operation_id='ckpt-1' "
                             "AND outcome='verified'")));
  replay["current_artifacts"].erase("observed_at");
  EXPECT_EQ(replay["current_artifacts"], intact);
  // The replay runs no checkpoint and no scope, and adds no attempt.
  EXPECT_EQ(count({"container", "checkpoint"}), 0u);
  EXPECT_EQ(sim().calls("systemd-run").size(), 0u);
  EXPECT_EQ(attempts("ckpt-1").size(), 1u);

  // Changing the manifest also fails the dump log check.
  struct Case {
    const char* file;
    std::vector<const char*> failing;  // the members that no longer match
  } cases[] = {
      {"checkpoint.tar.zst", {"archive_sha256_matches"}},
      {"manifest.json", {"manifest_sha256_matches", "dump_log_sha256_matches"}},
      {"dump.log", {"dump_log_sha256_matches"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string original = read(dir / c.file);
    // Appending a newline changes the bytes while the file stays in place.
    ASSERT_TRUE(testhost::sim::overwrite_in_place(dir / c.file, original + "\n"));
    json expected = intact;
    for (const char* member : c.failing) expected[member] = false;
    // archive_sha256 reports the current digest, so it follows the changed file.
    if (std::string(c.file) == "checkpoint.tar.zst") expected["archive_sha256"] = sha256_of(dir / c.file);
    EXPECT_EQ(current_artifacts(), expected);
    ASSERT_TRUE(testhost::sim::overwrite_in_place(dir / c.file, original));
    // Restored bytes give the intact view again: each replay recomputes and keeps no earlier
    // mismatch.
    EXPECT_EQ(current_artifacts(), intact);
  }
  // A moved archive reads as absent, with a null digest and no match; the other checks still pass.
  fs::rename(dir / "checkpoint.tar.zst", dir / "moved");
  json gone = intact;
  gone["archive_present"] = false;
  gone["archive_sha256"] = nullptr;
  gone["archive_sha256_matches"] = false;
  EXPECT_EQ(current_artifacts(), gone);
}

}  // namespace
}  // namespace zandrel::integration
