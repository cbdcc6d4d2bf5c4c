// Recovery of a source whose migration did not go ahead, through the real
// daemon on a simulated host: release and abandon from each state they
// accept and every refusal, the status report along the road, and the
// local restore in place and from the preserved archive, including one that
// fails, one the space watch stops, and one the graph root cannot hold.
#include "checkpoint_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace zandrel::integration {
namespace {

// 2^30 bytes. The df configurations in the graph-root tests are built from it, and the floor
// message in the last test quotes it as 1073741824.
constexpr std::uint64_t kRecoveryGiB = 1073741824;
// 2^20 bytes. The headroom arithmetic of the last test uses it, for example 80 MiB = 83886080
// bytes.
constexpr std::uint64_t kRecoveryMiB = 1048576;

// The exact text a successful release puts under "memory". Each released case in the release test
// compares the reply with it.
const char* const kNoPreservedMemory =
    "no preserved memory remains for this reservation: only an ordinary start is possible, and it begins the "
    "application afresh";
const char* const kMemoryPreserved =
    "the checkpointed memory is preserved: migration_restore_local resumes it, an ordinary start begins the "
    "application afresh without it";
// Release refuses with this blocker when the reserved container has been removed. The text points
// to abandon as the path for a missing container.
const char* const kAbsentBlocker =
    "the reserved source container is absent; release requires a fresh observation of the same container, and "
    "migration_abandon is the path for a reservation whose container is gone";
// Abandon refuses with this blocker while a container still holds the universe name. The status
// report also gives it as abandon's only blocker right after a checkpoint.
const char* const kOccupiedBlocker =
    "a container occupies the universe name; abandonment is only for a reservation whose container is gone, and "
    "migration_release is the path for one that is still there";
// The blocker for a reservation whose recorded container id belongs to a container that exists
// under a different universe's name.
const char* const kElsewhereBlocker = "the reserved source container exists under another name";
// The blocker when the container under the universe name has an id other than the reserved one. It
// comes from a forged reservation id in release, and from a failed import that kept its container.
const char* const kNotReservedBlocker = "the container under the universe name is not the reserved source container";

// Recovery tests run against the real daemon on the simulated host. They reuse the CheckpointTest
// helpers for universes, requests, reservations and artifacts, and add request builders and small
// world manipulations.
class Recovery : public CheckpointTest {
 public:
  // Every settle request is journaled under its own operation id and names the checkpoint
  // operation the reservation must belong to. A mismatch is refused before anything else, as one
  // test below shows.
  static json settle_request(const char* operation, const std::string& op, const std::string& u,
                             const std::string& checkpoint) {
    json r = journaled(operation, op, u);
    r["checkpoint_operation_id"] = checkpoint;
    return r;
  }
  static json release_request(const std::string& op, const std::string& u, const std::string& checkpoint) {
    return settle_request("migration_release", op, u, checkpoint);
  }
  static json abandon_request(const std::string& op, const std::string& u, const std::string& checkpoint) {
    return settle_request("migration_abandon", op, u, checkpoint);
  }
  static json local_request(const std::string& op, const std::string& u, const std::string& checkpoint) {
    return settle_request("migration_restore_local", op, u, checkpoint);
  }
  // ok() makes a status query that the daemon answers with an error a test failure, so every
  // caller gets a report it can index directly.
  json status(const std::string& u) { return ok(json{{"operation", "migration_status"}, {"universe_uuid", u}}); }

  // A running universe checkpointed under "ckpt-<n>": stopped, checkpointed,
  // with Podman's kept checkpoint files and the preserved archive.
  Universe checkpointed(int n) {
    // After the checkpoint, the daemon has stopped the container, Podman's kept checkpoint files
    // are in place, and the preserved archive sits under artifacts(ckpt(n)). Numbering the
    // checkpoint after n keeps each universe's artifact directory apart.
    Universe u = running(n);
    ok(checkpoint_request(u, ckpt(n)));
    return u;
  }
  static std::string ckpt(int n) { return "ckpt-" + std::to_string(n); }

  // Removal goes around the daemon through the simulated podman. The ASSERT only leaves this
  // helper on failure, so the calling test continues.
  void remove_container(const Universe& u) { ASSERT_EQ(world({"rm", "--force", name_of(u.uuid)}).code, 0); }
  void stop(const Universe& u) { ok(stop_request("stop-" + u.uuid, u.uuid)); }
  // The authorization row is inserted straight into the database. Its ids take the last 12
  // characters of the universe UUID (substr(24) of a 36-character UUID), so each universe gets its
  // own. For example, universe(4) yields an id ending in universe(4).substr(24), which the release
  // test quotes back.
  void authorization_row(const Universe& u, const std::string& checkpoint, const char* state) {
    sql("INSERT INTO migration_authorizations VALUES('a0000000-0000-4000-8000-" + u.uuid.substr(24) + "','auth-" +
        u.uuid.substr(24) + "','" + u.uuid + "','" + checkpoint + "','" + kOther + "','{}','" + std::string(64, '0') +
        "','" + state + "',100,100,NULL,NULL,NULL)");
  }
  // For example, operation "local-1" gives "zandrel-restore-local-local-1.scope". The same name is
  // returned as restore_scope.unit and waited on after a stopped restore.
  std::string local_unit(const std::string& op) { return "zandrel-restore-local-" + op + ".scope"; }
  // Counts recorded Podman invocations matching container restore. A test checks it against zero
  // to prove a refusal started nothing.
  size_t restores() { return count({"container", "restore"}); }
  // Options of the next restore under the universe's name: for the
  // container that is there (in place) and for one an import creates.
  void restore_options(const Universe& u, const json& options) {
    // Setting options by name covers a container that a later import will create. When a container
    // already holds the name, it is updated as well, so an in-place restore picks up the same
    // options.
    sim().set_container_options(name_of(u.uuid), options);
    if (sim().container(name_of(u.uuid))) {
      ASSERT_EQ(world({"sim-set", name_of(u.uuid), "options", options.dump()}).code, 0);
    }
  }

  // The reply's blockers when it refused, in order.
  static json blockers_of(const json& reply) {
    // Yields null when the reply has no details at all. A refusal without blockers therefore
    // compares unequal to any expected list instead of throwing.
    const json* details = member(reply, "details");
    return details ? member_or_null(*details, "blockers") : json(nullptr);
  }
};

// --- Release and abandon ---------------------------------------------------------------

TEST_F(Recovery, ReleaseFromEachStateItAcceptsAndEveryRefusal) {
  // Each case gets a fresh running universe. arrange shapes its container before the reservation
  // is written, so the reservation row always reflects the state named by the case.
  struct Case {
    const char* what;
    const char* state;
    std::function<void(Recovery&, const Universe&)> arrange;
    std::string reserved_id;  // empty: the universe's own container
    json blockers;            // null: released
  };
  // Case order matters. n counts cases, so the ended-authorization case, fourth in the list, runs
  // on universe(4), and its expected blocker is built from that UUID.
  const Case cases[] = {
      {"checkpointed and stopped", "checkpointed", [](Recovery& t, const Universe& u) { t.stop(u); }, "", nullptr},
      {"checkpoint failed, stopped", "checkpoint_failed", [](Recovery& t, const Universe& u) { t.stop(u); }, "",
       nullptr},
      {"reserved and running",
       "reserved",
       [](Recovery&, const Universe&) {},
       "",
       {"the reservation is in state reserved; only a checkpointed or checkpoint_failed reservation can be released",
        "the reserved source container is running; stop it explicitly first"}},
      {"an ended authorization",
       "checkpointed",
       [](Recovery& t, const Universe& u) {
         t.stop(u);
         t.authorization_row(u, "ckpt-r", "ended_not_restored");
       },
       "",
       {"1 transfer authorization(s) were issued for this reservation (a0000000-0000-4000-8000-" +
        universe(4).substr(24) +
        " ended_not_restored); once an authorization exists only a verified destination outcome bound to it can end "
        "the reservation"}},
      {"the container is gone",
       "checkpointed",
       [](Recovery& t, const Universe& u) { t.remove_container(u); },
       "",
       {kAbsentBlocker}},
      {"another container under the name",
       "checkpointed",
       [](Recovery& t, const Universe& u) { t.stop(u); },
       std::string(64, 'c'),
       {kNotReservedBlocker}},
      {"released already",
       "released",
       [](Recovery& t, const Universe& u) { t.stop(u); },
       "",
       {"the reservation is in state released; only a checkpointed or checkpoint_failed reservation can be "
        "released"}},
  };
  // Universes are numbered from 1 in case order, so no case sees the container or reservation of
  // another.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Universe u = running(++n);
    c.arrange(*this, u);
    // Only the reservation gets the substituted id. The container under the name keeps the
    // universe's own id, which is what makes the reserved container "not the one there".
    Universe reserved_as = u;
    if (!c.reserved_id.empty()) reserved_as.id = c.reserved_id;
    // The recorded archive digest is one the reservation's checkpoint files cannot produce. A
    // successful release therefore reports archive_sha256_matches false yet keeps the digest in
    // its detail.
    put_reservation(reserved_as, "ckpt-r", c.state, json{{"archive_sha256", std::string(64, 'f')}});
    // Captured before the request so every refusal can be checked to leave the row byte-for-byte
    // unchanged.
    const json before = reservation(u.uuid);
    const json request = release_request("release-" + std::to_string(n), u.uuid, "ckpt-r");
    if (c.blockers.is_null()) {
      const json result = ok(request);
      EXPECT_EQ(result["reservation"], (json{{"state", "released"}}));
      EXPECT_EQ(result["released_from_state"], c.state);
      EXPECT_EQ(result["container_id"], u.id);
      EXPECT_EQ(result["memory"], kNoPreservedMemory);
      EXPECT_EQ(result["source_observed"]["container_id"], u.id);
      EXPECT_EQ(result["artifacts"]["archive_sha256_matches"], false);
      const json after = reservation(u.uuid);
      EXPECT_EQ(after["state"], "released");
      json detail = after["detail"];
      EXPECT_EQ(detail["archive_sha256"], std::string(64, 'f')) << "earlier evidence is kept";
      EXPECT_EQ(detail["released_by_operation"], request["operation_id"]);
      EXPECT_EQ(detail["released_from_state"], c.state);
      EXPECT_EQ(detail["released_container_id"], u.id);
      // The reservation keeps the same source observation that the reply returned, so status and
      // journal agree on what release saw.
      EXPECT_EQ(detail["observed_at_release"], result["source_observed"]);
      // The generic operations are open again: the stopped universe starts.
      ok(start_request("restart-" + u.uuid, u.uuid));
      continue;
    }
    const json reply = refused(request);
    EXPECT_EQ(reply["error"], "Release preconditions not met; the reservation is unchanged and nothing was started");
    EXPECT_EQ(blockers_of(reply), c.blockers);
    EXPECT_EQ(reply["details"]["reservation"]["state"], c.state);
    EXPECT_EQ(reservation(u.uuid), before);
  }
}

// Both refusals come before any state check. With no reservation at all the universe has nothing
// to recover, and with one under checkpoint ckpt-y a request naming ckpt-x is turned away and the
// reservation stays checkpointed.
TEST_F(Recovery, ReleaseAndAbandonNameOnlyTheirOwnReservation) {
  const Universe u = running(1);
  EXPECT_EQ(refusal(release_request("rel-1", u.uuid, "ckpt-x")),
            "The universe has no migration reservation on this host; there is nothing to recover");
  put_reservation(u, "ckpt-y", "checkpointed");
  EXPECT_EQ(refusal(abandon_request("abd-1", u.uuid, "ckpt-x")),
            "The reservation belongs to checkpoint operation ckpt-y, not ckpt-x");
  EXPECT_EQ(reservation(u.uuid)["state"], "checkpointed");
}

TEST_F(Recovery, AbandonFromEachStateItAcceptsAndEveryRefusal) {
  // Universe 90 exists only so that its container id can be written into another universe's
  // reservation. That makes the reserved container present, but under a different name.
  const Universe elsewhere = running(90);
  struct Case {
    const char* what;
    const char* state;
    bool remove;
    bool reserve_the_other;  // the reservation names a container under another name
    bool authorized;
    json blockers;
  } cases[] = {
      {"reserved", "reserved", true, false, false, nullptr},
      {"checkpointing", "checkpointing", true, false, false, nullptr},
      {"checkpoint failed", "checkpoint_failed", true, false, false, nullptr},
      {"checkpointed", "checkpointed", true, false, false, nullptr},
      {"the reserved container is there", "checkpointed", false, false, false, {kOccupiedBlocker}},
      {"renamed", "checkpointed", true, true, false, {kElsewhereBlocker}},
      {"authorized once",
       "checkpointed",
       true,
       false,
       true,
       {"1 transfer authorization(s) were issued for this reservation; only a verified destination outcome bound to "
        "one of them can end it"}},
      {"released",
       "released",
       true,
       false,
       false,
       {"the reservation is in state released; only a reserved, checkpointing, checkpoint_failed or checkpointed "
        "reservation can be abandoned"}},
  };
  // For each accepted state the container is removed first, because abandonment requires the
  // reserved container to be gone. The one case that keeps it expects the occupied blocker.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Universe u = running(++n);
    if (c.remove) remove_container(u);
    Universe reserved_as = u;
    if (c.reserve_the_other) reserved_as.id = elsewhere.id;
    put_reservation(reserved_as, "ckpt-a", c.state);
    if (c.authorized) authorization_row(u, "ckpt-a", "issued");
    const json before = reservation(u.uuid);
    const json request = abandon_request("abandon-" + std::to_string(n), u.uuid, "ckpt-a");
    if (c.blockers.is_null()) {
      const json result = ok(request);
      EXPECT_EQ(result["reservation"], (json{{"state", "abandoned"}}));
      EXPECT_EQ(result["abandoned_from_state"], c.state);
      // Abandon reports where the artifacts stay instead of deleting them. The path is the
      // checkpoint's artifact directory.
      EXPECT_EQ(result["artifact_directory"], artifacts("ckpt-a").string());
      const json detail = reservation(u.uuid)["detail"];
      EXPECT_EQ(reservation(u.uuid)["state"], "abandoned");
      EXPECT_EQ(detail["abandoned_by_operation"], request["operation_id"]);
      EXPECT_EQ(detail["abandoned_from_state"], c.state);
      EXPECT_EQ(detail["abandoned_container_id"], u.id);
      continue;
    }
    const json reply = refused(request);
    EXPECT_EQ(reply["error"],
              "Abandonment preconditions not met; the reservation is unchanged and nothing was removed");
    EXPECT_EQ(blockers_of(reply), c.blockers);
    EXPECT_EQ(reservation(u.uuid), before);
  }
}

// This test uses a real checkpoint, so the recorded archive digest matches. Its artifact file list
// is taken before abandonment to show that nothing there is removed.
TEST_F(Recovery, AnAbandonedUniverseStaysRefusedAndItsArtifactsStay) {
  const Universe u = checkpointed(1);
  // A second running universe, which serves only as the clone source for the refused clone
  // request.
  const Universe source = running(2);
  const auto files = names_in(artifacts(ckpt(1)));
  remove_container(u);
  const json result = ok(abandon_request("abandon-1", u.uuid, ckpt(1)));
  EXPECT_EQ(result["artifacts"]["archive_sha256_matches"], true);
  EXPECT_EQ(names_in(artifacts(ckpt(1))), files);
  // Create, clone, start and delete must all be refused on an abandoned universe, because the
  // reservation keeps blocking generic operations.
  for (const json& request :
       {create_request("create-again", u.uuid, image()), clone_request("clone-to", u.uuid, source.uuid),
        start_request("start-again", u.uuid), delete_request("delete-again", u.uuid)})
    refused(request);
  // A repeat answers from the journal; a new operation finds it abandoned.
  EXPECT_EQ(ok(abandon_request("abandon-1", u.uuid, ckpt(1)))["replayed"], true);
  // A new operation id is not a replay, so it reaches the state check and finds abandoned among
  // the states abandonment refuses.
  EXPECT_EQ(blockers_of(refused(abandon_request("abandon-2", u.uuid, ckpt(1))))[0],
            "the reservation is in state abandoned; only a reserved, checkpointing, checkpoint_failed or checkpointed "
            "reservation can be abandoned");
  // Abandoned is terminal. The watch still blocks generic operations but no longer awaits a
  // decision.
  const json report = status(u.uuid);
  EXPECT_EQ(report["watch"]["reservation"]["blocks_generic_operations"], true);
  EXPECT_EQ(report["watch"]["reservation"]["awaiting_decision"], false);
}

// --- Status along the road -------------------------------------------------------------

TEST_F(Recovery, StatusBeforeAndAfterEachStepOfTheRoad) {
  // Before any checkpoint the report has only empty history lists, no reservation, and none of the
  // recovery-only sections. The graph root is still watched.
  const Universe u = running(1);
  json report = status(u.uuid);
  EXPECT_EQ(report["reservation"], nullptr);
  EXPECT_EQ(report["tombstone"], nullptr);
  EXPECT_EQ(report["transfer_authorizations"], json::array());
  EXPECT_EQ(report["restore_claims"], json::array());
  EXPECT_EQ(report["reservation_history"], json::array());
  EXPECT_EQ(report["collection_history"], json::array());
  EXPECT_EQ(report["watch"]["reservation"], nullptr);
  EXPECT_EQ(report["current"]["container_id"], u.id);
  for (const char* absent : {"artifacts", "recovery", "release"}) EXPECT_FALSE(report.contains(absent)) << absent;
  EXPECT_EQ(report["watch"]["graph_root"]["path"], kGraphRoot);
  EXPECT_EQ(report["watch"]["graph_root"]["known"], true);

  ok(checkpoint_request(u, "ckpt-1"));
  // The kept checkpoint files live in the store, under the container's userdata. Status reports
  // this path as kept_checkpoint_files.
  const std::string kept_in_store = "/var/lib/containers/storage/overlay-containers/" + u.id + "/userdata/checkpoint";
  report = status(u.uuid);
  EXPECT_EQ(report["artifacts"]["archive_sha256_matches"], true);
  EXPECT_EQ(report["artifacts"]["manifest_sha256_matches"], true);
  // Just after a checkpoint only release is permitted. Abandon is blocked because the container is
  // there, and restore_local is blocked because the reservation is not yet released, though the
  // kept files already count as its memory source.
  EXPECT_EQ(report["recovery"],
            (json{{"release", {{"permitted", true}, {"blockers", json::array()}, {"reason", nullptr}}},
                  {"abandon", {{"permitted", false}, {"blockers", {kOccupiedBlocker}}, {"reason", kOccupiedBlocker}}},
                  {"restore_local",
                   {{"permitted", false},
                    {"blockers",
                     {"the reservation is in state checkpointed; a local restore resumes a released reservation, so "
                      "migration_release comes first, or a garbage collection that ends a terminal one"}},
                    {"reason",
                     "the reservation is in state checkpointed; a local restore resumes a released reservation, so "
                     "migration_release comes first, or a garbage collection that ends a terminal one"},
                    {"memory_source", "kept_checkpoint_files"}}},
                  {"authorizations_ever_issued", 0},
                  {"observed",
                   {{"reserved_container_present", true},
                    {"reserved_container_running", false},
                    {"reserved_container_checkpointed", true},
                    {"kept_checkpoint_files", kept_in_store},
                    {"reserved_container_under_another_name", false}}}}));
  EXPECT_EQ(report["release"], (json{{"permitted", true},
                                     {"reason", nullptr},
                                     {"blockers", json::array()},
                                     {"operation_available", true},
                                     {"preconditions_observed",
                                      {{"source_container_present", true},
                                       {"same_reserved_container", true},
                                       {"source_not_running", true},
                                       {"source_checkpointed", true},
                                       {"transfer_authorizations_issued_for_reservation", 0}}}}));
  // A checkpointed reservation both blocks generic operations and awaits a decision between
  // release and abandon.
  EXPECT_EQ(report["watch"]["reservation"]["state"], "checkpointed");
  EXPECT_EQ(report["watch"]["reservation"]["blocks_generic_operations"], true);
  EXPECT_EQ(report["watch"]["reservation"]["awaiting_decision"], true);

  // The manifest lost: the archive still matches.
  const std::string manifest = read(artifacts("ckpt-1") / "manifest.json");
  fs::remove(artifacts("ckpt-1") / "manifest.json");
  report = status(u.uuid);
  EXPECT_EQ(report["artifacts"]["manifest_sha256_matches"], false);
  EXPECT_EQ(report["artifacts"]["archive_sha256_matches"], true);
  std::ofstream(artifacts("ckpt-1") / "manifest.json", std::ios::binary) << manifest;

  // After release the permissions flip: restore_local becomes permitted, release is no longer
  // permitted, and the watch stops blocking generic operations.
  ok(release_request("release-1", u.uuid, "ckpt-1"));
  report = status(u.uuid);
  EXPECT_EQ(report["recovery"]["restore_local"], (json{{"permitted", true},
                                                       {"blockers", json::array()},
                                                       {"reason", nullptr},
                                                       {"memory_source", "kept_checkpoint_files"}}));
  EXPECT_EQ(report["recovery"]["release"]["permitted"], false);
  EXPECT_EQ(report["watch"]["reservation"]["blocks_generic_operations"], false);
  EXPECT_EQ(report["watch"]["reservation"]["awaiting_decision"], false);
  EXPECT_EQ(report["watch"]["reservation"]["state"], "released");

  // A verified local restore archives the reservation into history as restored_locally under the
  // restoring operation's id. The recovery section disappears and the universe is running.
  ok(local_request("local-1", u.uuid, "ckpt-1"));
  report = status(u.uuid);
  EXPECT_EQ(report["reservation"], nullptr);
  EXPECT_FALSE(report.contains("recovery"));
  ASSERT_EQ(report["reservation_history"].size(), 1u);
  EXPECT_EQ(report["reservation_history"][0]["state"], "restored_locally");
  EXPECT_EQ(report["reservation_history"][0]["archived_by_operation"], "local-1");
  EXPECT_EQ(report["current"]["running"], true);

  // Neither value is a valid UUID. The first has 11 hex digits in its last group, and the second
  // has an x where a hyphen belongs.
  for (const char* bad : {"5e1f0000-0000-4000-8000-00000000001", "5e1f0000x0000-4000-8000-000000000001"})
    EXPECT_EQ(refusal(json{{"operation", "migration_status"}, {"universe_uuid", bad}}), "Invalid universe UUID");
  EXPECT_EQ(refusal(json{{"operation", "migration_status"}}), "Missing universe_uuid");
  // A UUID in upper case passes the format check.
  ok(json{{"operation", "migration_status"}, {"universe_uuid", "5E1F0000-0000-4000-8000-0000000000AB"}});
}

// The claim row is written directly in state restore_failed with no container id. Its detail
// records a prevention allowance of 268435456 bytes (256 MiB) and says prevention stopped the
// attempt.
TEST_F(Recovery, StatusWatchesAFailedClaimThatRecordedNoContainer) {
  const std::string u = universe(7);
  sql("INSERT INTO migration_restore_claims VALUES('c0000000-0000-4000-8000-000000000007','rst-7','" + u + "','{}','" +
      std::string(64, '0') + "','" + kOther + "','" + std::string(64, 'a') + "','" + image().substr(7) +
      "','restore_failed',NULL,100,200,NULL,NULL,'{\"prevention\":{\"allowance_bytes\":" +
      "268435456,\"stopped\":true}}')");
  const json watch = status(u)["watch"];
  ASSERT_EQ(watch["unresolved_restore_claims"].size(), 1u) << watch.dump();
  json claim = watch["unresolved_restore_claims"][0];
  EXPECT_EQ(claim["runtime_processes"]["known"], false);
  EXPECT_EQ(claim["runtime_processes"]["reason"],
            "this claim recorded no container, so no cgroup can be read for it; a container may still exist under the "
            "universe name");
  // runtime_processes is checked separately above, so it is removed before the rest of the claim
  // is compared whole.
  claim.erase("runtime_processes");
  EXPECT_EQ(claim, (json{{"authorization_id", "c0000000-0000-4000-8000-000000000007"},
                         {"state", "restore_failed"},
                         {"since", 200},
                         {"claimed_at", 100},
                         {"container_id", nullptr},
                         {"allowance_bytes", 268435456},
                         {"prevention_stopped_the_attempt", true}}));
  // The failed claim's allowance still counts against the graph root, listed once per unresolved
  // attempt.
  EXPECT_EQ(watch["graph_root"]["required_bytes_for_unresolved_attempts"], json({268435456}));
  EXPECT_EQ(watch["reservation"], nullptr);
  EXPECT_EQ(watch["open_transfer_authorizations"], json::array());
}

// With the container removed, the kept files can no longer serve. Appending one byte makes the
// archive's digest differ from the recorded value, so no memory source remains.
TEST_F(Recovery, StatusOfAGoneContainerWithAnAlteredArchiveOffersNothingToResume) {
  const Universe u = checkpointed(1);
  ok(release_request("release-1", u.uuid, ckpt(1)));
  remove_container(u);
  std::ofstream(artifacts(ckpt(1)) / "checkpoint.tar.zst", std::ios::app) << "x";
  const json recovery = status(u.uuid)["recovery"];
  EXPECT_EQ(recovery["restore_local"]["memory_source"], "none");
  EXPECT_EQ(recovery["restore_local"]["blockers"],
            json({"the reserved container is absent and the preserved archive is missing or no longer hashes to the "
                  "value recorded at checkpoint; there is nothing to resume"}));
  EXPECT_EQ(recovery["observed"]["reserved_container_present"], false);
  EXPECT_EQ(recovery["observed"]["kept_checkpoint_files"], nullptr);
}

// --- Local restore ---------------------------------------------------------------------

TEST_F(Recovery, InPlaceTheReservedContainerResumesAndIsOwnedAgain) {
  const Universe u = checkpointed(1);
  ok(release_request("release-1", u.uuid, ckpt(1)));
  sim().clear_calls();
  const json result = ok(local_request("local-1", u.uuid, ckpt(1)));
  // The attempt number names the per-attempt stdout, stderr and log files checked for mode 0600
  // below.
  const std::int64_t attempt = last_attempt("local-1");
  EXPECT_EQ(result["status"], "verified");
  EXPECT_EQ(result["container_id"], u.id);
  EXPECT_EQ(result["reserved_container_id"], u.id);
  EXPECT_EQ(result["in_place"], true);
  EXPECT_EQ(result["memory_source"], "kept_checkpoint_files");
  EXPECT_EQ(result["reservation"], (json{{"state", "restored_locally"}, {"archived", true}}));
  EXPECT_EQ(result["restore_scope"]["unit"], local_unit("local-1"));
  EXPECT_EQ(result["restore_log"]["file"], (artifacts(ckpt(1)) / "restore-local.log").string());
  EXPECT_EQ(result["restore_log"]["sha256"], sha256_of(artifacts(ckpt(1)) / "restore-local.log"));
  EXPECT_EQ(result["prevention"]["watched"], true);
  EXPECT_EQ(result["prevention"]["stopped"], false);
  // The flag is set at each graph-root query to whether no restore has been seen yet. The last
  // query therefore decides. With calls [info, restore] it ends true, and with [restore, info] it
  // ends false.
  std::vector<std::vector<std::string>> restore_calls;
  bool graph_root_asked_first = false;
  for (const auto& call : calls()) {
    if (call == std::vector<std::string>({"info", "--format", "{{.Store.GraphRoot}}"}))
      graph_root_asked_first = restore_calls.empty();
    if (call.size() > 1 && call[1] == "restore") restore_calls.push_back(call);
  }
  EXPECT_TRUE(graph_root_asked_first);
  // An in-place restore makes exactly one restore call, on the reserved container's id, keeping
  // its files. There is no import and no name.
  EXPECT_EQ(restore_calls, (std::vector<std::vector<std::string>>{
                               {"container", "restore", "--keep", "--file-locks", "--print-stats", u.id}}));
  const json doc = inspect_doc(name_of(u.uuid));
  EXPECT_EQ(doc["Id"], u.id);
  EXPECT_EQ(doc["State"]["Status"], "running");
  EXPECT_EQ(doc["State"]["Restored"], true);
  for (const std::string& file :
       {attempt_file("restore-local-attempt-", attempt, ".stdout"),
        attempt_file("restore-local-attempt-", attempt, ".stderr"),
        attempt_file("restore-local-attempt-", attempt, ".log"), std::string("restore-local.log")})
    EXPECT_EQ(mode_of(artifacts(ckpt(1)) / file), 0600u) << file;
  // The archived history entry records which operation restored it, from which source, and into
  // which container. The live reservation row is gone.
  const json archived = history(u.uuid);
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0]["detail"]["restored_locally_by_operation"], "local-1");
  EXPECT_EQ(archived[0]["detail"]["local_restore_source"], "kept_checkpoint_files");
  EXPECT_EQ(archived[0]["detail"]["restored_container_id"], u.id);
  EXPECT_EQ(reservation(u.uuid), nullptr);
  // A repeat is the journal's; the universe is ours again.
  EXPECT_EQ(ok(local_request("local-1", u.uuid, ckpt(1)))["replayed"], true);
  // The universe is owned again, so the full generic cycle works, ending with deletion.
  ok(stop_request("stop-after", u.uuid));
  ok(start_request("start-after", u.uuid));
  ok(stop_request("stop-again", u.uuid));
  ok(delete_request("delete-after", u.uuid));
}

TEST_F(Recovery, FromThePreservedArchiveOnceTheKeptFilesAreGoneAndTheNameIsFree) {
  const Universe u = checkpointed(1);
  ok(release_request("release-1", u.uuid, ckpt(1)));
  // Deleting the kept checkpoint directory leaves no in-place memory while the reserved container
  // still holds the name. The restore is refused until the universe is deleted.
  fs::remove_all(static_dir(u.id) / "checkpoint");
  json reply = refused(local_request("local-1", u.uuid, ckpt(1)));
  EXPECT_EQ(reply["error"],
            "Local restore preconditions not met; nothing was restored and the reservation is unchanged");
  EXPECT_EQ(blockers_of(reply),
            json({"the checkpoint files Podman kept for the reserved container are gone; delete the universe to "
                  "restore the preserved archive under this name"}));
  EXPECT_EQ(status(u.uuid)["recovery"]["restore_local"]["memory_source"], "none");
  ok(delete_request("delete-1", u.uuid));
  // A collected reservation is restored like a released one.
  sql("UPDATE migration_reservations SET state='collected' WHERE universe_uuid='" + u.uuid + "'");
  EXPECT_EQ(status(u.uuid)["recovery"]["restore_local"]["memory_source"], "preserved_archive");
  sim().clear_calls();
  // An import creates a new container under the universe name. Its id must differ from the
  // reserved id, and the reply reports both.
  const json result = ok(local_request("local-2", u.uuid, ckpt(1)));
  const std::string restored = result["container_id"];
  EXPECT_NE(restored, u.id);
  EXPECT_EQ(result["reserved_container_id"], u.id);
  EXPECT_EQ(result["in_place"], false);
  EXPECT_EQ(result["memory_source"], "preserved_archive");
  EXPECT_EQ(result["reservation"]["archived"], true);
  // Exactly one import of the preserved archive under the universe name.
  EXPECT_EQ(count({"container", "restore", "--import=" + (artifacts(ckpt(1)) / "checkpoint.tar.zst").string(), "--name",
                   name_of(u.uuid), "--keep", "--file-locks", "--print-stats"}),
            1u);
  EXPECT_EQ(history(u.uuid)[0]["state"], "restored_locally");
  // The journal binds the universe to the restored container.
  ok(stop_request("stop-after", u.uuid));
  ok(start_request("start-after", u.uuid));
  ok(stop_request("stop-again", u.uuid));
  ok(delete_request("delete-after", u.uuid));
}

// Both cases use the same failing variant. The difference under test is whether the failed
// container is removed, which happens only when the restore created it by import.
TEST_F(Recovery, AFailedRestoreKeepsTheReservationAndItsRetryResumes) {
  struct Case {
    const char* what;
    bool from_archive;
  } cases[] = {{"in place", false}, {"from the archive", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Universe u = checkpointed(++n);
    ok(release_request("release-" + u.uuid, u.uuid, ckpt(n)));
    if (c.from_archive) ok(delete_request("delete-" + u.uuid, u.uuid));
    // The options reach both the existing container (in place) and the container that an import
    // will create (archive case).
    restore_options(u, {{"process_image", "musl"}, {"restore_variant", "fail"}});
    const std::string op = "local-" + std::to_string(n);
    const json reply = refused(local_request(op, u.uuid, ckpt(n)));
    const std::int64_t attempt = last_attempt(op);
    const json& detail = reply["details"];
    // The message has to start with the verification-failure prefix that the crash tests also key
    // on.
    EXPECT_EQ(reply["error"].get<std::string>().rfind("The local restore could not be verified: ", 0), 0u)
        << reply.dump();
    EXPECT_NE(reply["error"].get<std::string>().find("; the reservation stays released and the diagnostics are "
                                                     "preserved"),
              std::string::npos);
    EXPECT_EQ(detail["attempt"], attempt);
    EXPECT_EQ(detail["in_place"], !c.from_archive);
    EXPECT_NE(detail["exit_code"], 0);
    EXPECT_EQ(detail["scope_finished"], true);
    const json held = reservation(u.uuid);
    EXPECT_EQ(held["state"], "released");
    // The failure detail is stored three times, identically: in the reply, in the reservation, and
    // in a per-attempt JSON file among the artifacts.
    EXPECT_EQ(held["detail"]["local_restore_failed"], detail);
    EXPECT_EQ(held["detail"]["local_restore_attempt"], attempt);
    EXPECT_EQ(read_json(artifacts(ckpt(n)) / attempt_file("local-restore-failure-attempt-", attempt, ".json")), detail);
    if (c.from_archive) {
      EXPECT_EQ(detail["failed_container_removed"]["action"], "removed") << detail.dump();
      EXPECT_EQ(status_of(name_of(u.uuid)), "absent");
    } else {
      EXPECT_EQ(detail["failed_container_removed"], nullptr);
      EXPECT_EQ(inspect_doc(name_of(u.uuid))["Id"], u.id) << "an in-place restore never removes the reserved one";
    }
    // The same operation again, on a host that restores: a new attempt.
    restore_options(u, {{"process_image", "musl"}, {"restore_variant", "ok"}});
    // The same operation id is not replayed after a failure. It runs a second attempt, which is
    // why two attempts are recorded.
    const json result = ok(local_request(op, u.uuid, ckpt(n)));
    EXPECT_EQ(result["status"], "verified");
    EXPECT_EQ(result["in_place"], !c.from_archive);
    EXPECT_EQ(attempts(op).size(), 2u);
    EXPECT_EQ(reservation(u.uuid), nullptr);
  }
}

// With processes left in the container's cgroups, the failed import's container is kept. It then
// occupies the universe name without being the reserved container.
TEST_F(Recovery, AFailedRestoreFromTheArchiveKeepsAContainerWhoseProcessesRemain) {
  const Universe u = checkpointed(1);
  ok(release_request("release-1", u.uuid, ckpt(1)));
  ok(delete_request("delete-1", u.uuid));
  restore_options(u, {{"process_image", "musl"}, {"restore_variant", "fail_leaving_processes"}});
  const json reply = refused(local_request("local-1", u.uuid, ckpt(1)));
  const json& removal = reply["details"]["failed_container_removed"];
  EXPECT_EQ(removal["action"], "kept") << reply.dump();
  EXPECT_EQ(removal["reason"],
            "processes of the attempt are still in the container's cgroups; removing it now would unlink their files "
            "without freeing the space, so everything is preserved for inspection");
  EXPECT_GT(reply["details"]["runtime_processes"]["count"].get<int>(), 0);
  EXPECT_NE(status_of(name_of(u.uuid)), "absent");
  // The name is taken by a container that is not the reserved one.
  EXPECT_EQ(blockers_of(refused(local_request("local-2", u.uuid, ckpt(1)))), json({kNotReservedBlocker}));
}

TEST_F(Recovery, ACommandThatNeverStartedLeavesTheNextAttemptToStartAfresh) {
  const Universe u = checkpointed(1);
  ok(release_request("release-1", u.uuid, ckpt(1)));
  // The space check measures; the watch's own first measurement then fails.
  sim().add_hook(Hook("df", {"-B1"}).nth(2).exit(1, "", "df: /var/lib/containers/storage: Input/output error\n"));
  sim().clear_calls();
  const std::string error = refusal(local_request("local-1", u.uuid, ckpt(1)));
  EXPECT_EQ(error.rfind("The local restore command could not be started: ", 0), 0u) << error;
  EXPECT_EQ(restores(), 0u);
  const json held = reservation(u.uuid);
  EXPECT_EQ(held["state"], "released");
  // A command that never started is recorded as not started, with its attempt number, and never as
  // a failed restore. The retry of the same operation therefore starts afresh.
  EXPECT_EQ(held["detail"]["local_restore_not_started"]["attempt"], last_attempt("local-1"));
  EXPECT_FALSE(held["detail"].contains("local_restore_failed"));
  sim().clear_hooks();
  // With the hooks cleared, the same operation makes a second attempt, and only this one runs a
  // restore.
  EXPECT_EQ(ok(local_request("local-1", u.uuid, ckpt(1)))["status"], "verified");
  EXPECT_EQ(attempts("local-1").size(), 2u);
  EXPECT_EQ(restores(), 1u);
}

TEST_F(Recovery, ARestoreThatFillsTheGraphRootIsFrozenAndStoppedNotKilled) {
  const Universe u = checkpointed(1);
  ok(release_request("release-1", u.uuid, ckpt(1)));
  // The graph root reports 10 GiB free, and the restore is set to consume 4 GiB over 4000 ms. The
  // test expects the watch to stop this restore.
  sim().set_config("df", json::array({{{"path", kGraphRoot}, {"avail", 10 * kRecoveryGiB}}}));
  restore_options(
      u, {{"process_image", "musl"}, {"restore_duration_ms", 4000}, {"restore_consumes_bytes", 4 * kRecoveryGiB}});
  const json reply = refused(local_request("local-1", u.uuid, ckpt(1)));
  const json& detail = reply["details"];
  EXPECT_EQ(detail["prevention"]["watched"], true) << reply.dump();
  EXPECT_EQ(detail["prevention"]["stopped"], true);
  EXPECT_EQ(detail["prevention"]["container_cgroup_frozen"], true);
  EXPECT_EQ(detail["prevention"]["transient_scope_stopped"], true);
  EXPECT_EQ(detail["container_cgroup_frozen_now"], true);
  // The stopped command never recorded the container as running again.
  EXPECT_EQ(detail["reason"], "the container is not running (state exited)");
  // The stopped transient scope has to be gone within 20 seconds.
  EXPECT_TRUE(host().wait_unit_gone(local_unit("local-1"), std::chrono::seconds(20)));
  // Frozen, not ended: the attempt's processes are still there.
  EXPECT_GT(detail["runtime_processes"]["count"].get<int>(), 0);
  EXPECT_FALSE(first_pid(u).empty());
  EXPECT_EQ(reservation(u.uuid)["state"], "released");
}

TEST_F(Recovery, ARestoreTheGraphRootCannotHoldAboveTheWatchFloorIsRefusedBeforeAnythingStarts) {
  const Universe u = checkpointed(1);
  ok(release_request("release-1", u.uuid, ckpt(1)));
  const json before = reservation(u.uuid);
  // The kept files are small: the requirement is about the 64 MiB headroom.
  const std::uint64_t required_at_most = 80 * kRecoveryMiB;
  struct Case {
    const char* what;
    std::uint64_t avail;
    const char* says;
  } cases[] = {{"less than required", 16 * kRecoveryMiB, " required; nothing was restored"},
               {"above the requirement but below the floor", kRecoveryGiB + required_at_most / 2,
                "the restore watch stops any restore that leaves fewer than 1073741824 bytes free there"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim().set_config("df", json::array({{{"path", kGraphRoot}, {"avail", c.avail}}}));
    sim().clear_calls();
    // Each case gets its own operation id from the first letter of its description ("local-l",
    // "local-a"), so the second case is never answered by the first one's journal entry.
    const std::string error = refusal(local_request(std::string("local-") + c.what[0], u.uuid, ckpt(1)));
    EXPECT_EQ(error.rfind(std::to_string(c.avail) + " bytes available under /var/lib/containers/storage, ", 0), 0u)
        << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(restores(), 0u);
    // No systemd-run call means no scope was ever created, so the refusal came before anything
    // started.
    EXPECT_EQ(sim().count_calls({}, "systemd-run"), 0u);
    EXPECT_EQ(reservation(u.uuid), before);
  }
}

}  // namespace
}  // namespace zandrel::integration
