// Create and clone on the simulated host: the containers and snapshots they
// make, the gates in front of them, every refusal, and the retries that adopt
// only what the same operation made.

#include "lifecycle_support.h"
#include "store/schema.h"

namespace zandrel::integration {
namespace {

// Tests for create and clone. Its helpers write migration reservations and garbage-collection
// tombstones straight into the state database so that the daemon's gates can be exercised.
class CreateClone : public LifecycleTest {
 protected:
  // A stopped, owned source universe and the clone request for a new target.
  void source(const std::string& u) { make_universe(u); }

  // Applies the schema first so that migration_reservations exists before the insert. Several
  // tests call this more than once, and every call asserts that applying the schema succeeds. The
  // reservation belongs to operation ckpt-9 in the given state.
  void reserve(const std::string& u, const char* state) {
    ASSERT_TRUE(store::apply_schema(this->state()).ok());
    sql("INSERT INTO migration_reservations VALUES('" + u + "','ckpt-9','" + std::string(64, 'c') + "','" +
        std::string(64, 'e') + "','src','dst','2024-01-01T00:00:00Z','" + state + "',100,100,NULL)");
  }
  void tombstone(const std::string& u) {
    ASSERT_TRUE(store::apply_schema(this->state()).ok());
    sql("INSERT INTO migration_universe_tombstones VALUES('" + u + "','terminal_reservation_container_absent',1,'" +
        std::string(64, 'c') + "',1,'ckpt-9','gc-1',5,'{}')");
  }
};

TEST_F(CreateClone, CreateMakesOneLabelledNetworklessContainerFromTheLocalImage) {
  const std::string u = universe(1);
  sim().clear_calls();
  // The empty middle argument must reach Podman as its own argv element. The expected create line
  // at 584 ends with "", "1000000".
  json made = ok(create_request("make-1", u, image(), {"/bin/sleep", "", "1000000"}));
  ASSERT_TRUE(made["container_id"].is_string());
  // The whole result is compared, so any extra member fails the test.
  EXPECT_EQ(made, (json{{"status", "verified"},
                        {"state", "created"},
                        {"universe_uuid", u},
                        {"container_id", made["container_id"]},
                        {"network", "none"},
                        {"started", false}}));
  auto log = calls();
  auto create = std::find_if(log.begin(), log.end(), [](const auto& args) { return args[0] == "create"; });
  ASSERT_NE(create, log.end());
  EXPECT_EQ(count({"create"}), 1u);
  // The exact invocation: never pull, no network, and two labels that record the universe and the
  // operation that made it. The retry tests depend on those labels.
  EXPECT_EQ(*create,
            (std::vector<std::string>{"create", "--pull=never", "--network=none", "--name", name_of(u), "--label",
                                      "io.zandrel.universe=" + u, "--label", "io.zandrel.creation-operation=make-1",
                                      image(), "/bin/sleep", "", "1000000"}));
  EXPECT_EQ(status_of(name_of(u)), "created");

  // An image that is not here is not pulled: Podman's refusal is the answer.
  const std::string missing = "sha256:" + std::string(64, '7');
  // The image is absent and isn't pulled. Podman's error comes back after "Podman operation
  // failed: " without its trailing newline, and no container is left behind.
  EXPECT_EQ(refusal(create_request("make-2", universe(2), missing)),
            "Podman operation failed: Error: " + missing + ": image not known");
  EXPECT_EQ(status_of(name_of(universe(2))), "absent");
}

TEST_F(CreateClone, ARetriedCreateAdoptsOnlyItsOwnContainer) {
  const std::string u = universe(1);
  // The container is made but the attempt fails: the retry verifies it.
  sim().add_hook(Hook("podman", {"create"}).run().exit(125, "", "Error: reply lost\n"));
  EXPECT_EQ(refusal(create_request("make-1", u, image())), "Podman operation failed: Error: reply lost");
  sim().clear_hooks();
  // The retry adopts the container its own first attempt made instead of creating another, so
  // create still ran only once.
  json made = ok(create_request("make-1", u, image()));
  EXPECT_EQ(made["container_id"], inspect_doc(name_of(u))["Id"]);
  EXPECT_EQ(count({"create"}), 1u);
  // Another operation finds the universe taken.
  EXPECT_EQ(refusal(create_request("make-2", u, image())), "Universe already exists under another creation operation");
  EXPECT_EQ(count({"create"}), 1u);
}

TEST_F(CreateClone, GatesRefuseForeignReservedAndCollectedUniverses) {
  const std::string foreign = universe(1), reserved = universe(2), released = universe(3), collected = universe(4);
  // The container has the name of universe(1) but the universe label of universe(9), so it sits
  // under a managed name without being managed.
  ASSERT_EQ(
      world({"create", "--name", name_of(foreign), "--label", "io.zandrel.universe=" + universe(9), image()}).code, 0);
  for (const json& request :
       {create_request("c-1", foreign, image()), clone_request("c-2", foreign, universe(8)),
        start_request("c-3", foreign), stop_request("c-4", foreign), delete_request("c-5", foreign)})
    EXPECT_EQ(refusal(request), "Target is not managed by Zandrel") << request["operation"];
  // The destination side judges the container under the name itself.
  json restore = journaled("migration_restore", "c-11", foreign);
  restore["authorization_id"] = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  // The restore path doesn't apply this gate. The test only checks that its refusal is something
  // else.
  EXPECT_NE(refusal(restore), "Target is not managed by Zandrel");

  reserve(reserved, "checkpointed");
  // A checkpointed reservation blocks create, and the refusal details include the reservation.
  json refused_create = refused(create_request("c-6", reserved, image()));
  EXPECT_EQ(refused_create["error"], "Universe " + reserved +
                                         " is reserved by migration operation ckpt-9 (state checkpointed); create is "
                                         "refused while the reservation exists");
  EXPECT_EQ(refused_create["details"]["reservation"]["state"], "checkpointed");
  EXPECT_EQ(refusal(clone_request("c-7", reserved, universe(8))),
            "Universe " + reserved +
                " is reserved by migration operation ckpt-9 (state checkpointed); clone is refused while the "
                "reservation exists");
  // A released reservation no longer holds the universe.
  reserve(released, "released");
  ok(create_request("c-8", released, image()));

  tombstone(collected);
  for (const char* operation : {"create", "clone"}) {
    json request = std::string(operation) == "create" ? create_request("c-9", collected, image())
                                                      : clone_request("c-10", collected, universe(8));
    json reply = refused(request);
    EXPECT_EQ(reply["error"], "Universe " + collected +
                                  " was collected on this host by garbage collection operation gc-1 (class "
                                  "terminal_reservation_container_absent); " +
                                  operation +
                                  " with this universe UUID is refused, because reusing a collected identity requires "
                                  "a verified handoff restore or an explicit replacement procedure");
    EXPECT_EQ(reply["details"]["tombstone"]["collected_by_operation"], "gc-1");
  }
  // The count of Podman create invocations stays at one, so none of the refused requests reached
  // create.
  EXPECT_EQ(count({"create"}), 1u);
}

TEST_F(CreateClone, CloneCommitsALabelledSnapshotAndCreatesTheTargetFromIt) {
  const std::string s = universe(1), t = universe(2);
  source(s);
  const std::string source_id = inspect_doc(name_of(s))["Id"];
  sim().clear_calls();
  json cloned = ok(clone_request("clone-1", t, s));

  json image_entry;
  // The snapshot is found by its reference name localhost/zandrel-clone:<operation ID>.
  for (const json& i : store_images())
    if (i["names"] == json::array({"localhost/zandrel-clone:clone-1"})) image_entry = i;
  ASSERT_TRUE(image_entry.is_object());
  EXPECT_EQ(cloned, (json{{"status", "verified"},
                          {"state", "created"},
                          {"universe_uuid", t},
                          {"container_id", inspect_doc(name_of(t))["Id"]},
                          {"network", "none"},
                          {"started", false},
                          {"source_uuid", s},
                          {"source_container_id", source_id},
                          {"snapshot_image", image_entry["id"]},
                          {"snapshot_reference", "localhost/zandrel-clone:clone-1"},
                          {"snapshot_reused", false},
                          {"scope", "stopped container root filesystem; no volumes or bind mounts"}}));
  // The commit is made by the source's container ID, not its name, and carries three labels. They
  // name the target, the operation and the source container, which is the provenance later retries
  // check.
  const std::vector<std::string> commit{"commit",   "--pause=false",
                                        "--change", "LABEL io.zandrel.snapshot-for=" + t,
                                        "--change", "LABEL io.zandrel.snapshot-operation=clone-1",
                                        "--change", "LABEL io.zandrel.snapshot-source-container=" + source_id,
                                        source_id,  "localhost/zandrel-clone:clone-1"};
  // The target is created from the snapshot's image ID, not its reference, and without a command.
  const std::vector<std::string> create{"create",
                                        "--pull=never",
                                        "--network=none",
                                        "--name",
                                        name_of(t),
                                        "--label",
                                        "io.zandrel.universe=" + t,
                                        "--label",
                                        "io.zandrel.creation-operation=clone-1",
                                        image_entry["id"]};
  auto log = calls();
  EXPECT_NE(std::find(log.begin(), log.end(), commit), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), create), log.end());
  // A commit may take 300 s; everything else the lifecycle asks of Podman 30 s.
  EXPECT_EQ(sim().bound_of({"commit"}), bound(300));
  EXPECT_EQ(sim().bound_of({"create"}), bound(30));
  // The snapshot carries the source's universe label, while its snapshot-for label names the
  // target.
  EXPECT_EQ(image_entry["labels"]["io.zandrel.universe"], s);

  // The clone is owned like any created universe, and is a clone source itself.
  ok(start_request("start-t", t));
  ok(stop_request("stop-t", t));
  // The clone can itself be started, stopped and used as a clone source. The new clone records its
  // container as the source.
  EXPECT_EQ(ok(clone_request("clone-2", universe(3), t))["source_container_id"], cloned["container_id"]);
}

TEST_F(CreateClone, ARetriedCloneReusesItsOwnSnapshotAndRefusesOthers) {
  const std::string s = universe(1), t = universe(2);
  source(s);
  // The commit succeeds; the target is not created in this attempt.
  sim().add_hook(Hook("podman", {"create"}).exit(125, "", "Error: no space\n"));
  EXPECT_EQ(refusal(clone_request("clone-1", t, s)), "Podman operation failed: Error: no space");
  sim().clear_hooks();
  json cloned = ok(clone_request("clone-1", t, s));
  EXPECT_EQ(cloned["snapshot_reused"], true);
  EXPECT_EQ(count({"commit"}), 1u);

  // A snapshot under another clone's reference, or made for another target.
  host().import_image("localhost/zandrel-clone:clone-2", {{"io.zandrel.snapshot-for", universe(3)},
                                                          {"io.zandrel.snapshot-operation", "clone-2"},
                                                          {"io.zandrel.universe", universe(7)}});
  EXPECT_EQ(refusal(clone_request("clone-2", universe(3), s)),
            "Snapshot reference exists with different provenance; refusing to reuse it");
  // A target container made by another operation.
  EXPECT_EQ(refusal(clone_request("clone-3", t, s)), "Clone target already belongs to another operation");
  EXPECT_EQ(count({"commit"}), 1u);
}

TEST_F(CreateClone, CloneSourcesMustBeOwnedStoppedFreeAndWithoutMounts) {
  const std::string running = universe(1), reserved = universe(2), bare = universe(3), unrecorded = universe(4),
                    foreign = universe(5), mounted = universe(6);
  // The second argument puts this universe in the running state, as the expected refusal text
  // confirms.
  make_universe(running, true);
  make_universe(reserved);
  // An abandoned reservation on a source still blocks cloning from it.
  reserve(reserved, "abandoned");
  ASSERT_EQ(world({"create", "--name", name_of(bare), "--label", "io.zandrel.universe=" + bare, image()}).code, 0);
  // The creation-operation label names an operation this host never journaled, so the labels alone
  // don't make it a recorded universe.
  ASSERT_EQ(world({"create", "--name", name_of(unrecorded), "--label", "io.zandrel.universe=" + unrecorded, "--label",
                   "io.zandrel.creation-operation=never-run", image()})
                .code,
            0);
  ASSERT_EQ(
      world({"create", "--name", name_of(foreign), "--label", "io.zandrel.universe=" + universe(9), image()}).code, 0);
  make_universe(mounted);
  json doc = inspect_doc(name_of(mounted));
  doc["Mounts"] = json::array({{{"Type", "volume"}, {"Name", "data"}, {"Destination", "/data"}}});
  // Only inspects of this container return the edited document, so this source alone appears to
  // have a volume mount.
  sim().add_hook(Hook("podman", {"container", "inspect", name_of(mounted)}).exit(0, json::array({doc}).dump()));

  struct Case {
    std::string source;
    std::string expected;
  } cases[] = {
      {universe(7), "Clone source not found"},
      {foreign, "Clone source is not managed by Zandrel"},
      {bare, "Clone source has no creation operation"},
      {unrecorded, "Clone source is not recorded as a verified Zandrel universe on this host"},
      {reserved, "Universe " + reserved +
                     " is reserved by migration operation ckpt-9 (state abandoned); clone from this source is refused "
                     "while the reservation exists"},
      {running,
       "Clone source must be stopped for a coherent filesystem snapshot: Container state running is not "
       "stopped"},
      {mounted, "Volume and bind mount cloning is not supported yet"},
  };
  sim().clear_calls();
  // Each case gets its own operation ID and target, universe(21) to universe(27), so no refusal is
  // caused by an earlier case's journal entry.
  int n = 20;
  for (const auto& c : cases) {
    ++n;
    EXPECT_EQ(refusal(clone_request("clone-" + std::to_string(n), universe(n), c.source)), c.expected);
  }
  EXPECT_EQ(count({"commit"}), 0u);
  EXPECT_EQ(count({"create"}), 0u);

  // An operation ID that cannot be an image tag is refused before Podman is asked.
  sim().clear_calls();
  // An ID with a leading hyphen can't be an image tag. rfind(..., 0) == 0 checks only the prefix
  // of the refusal, and no Podman call is made.
  const std::string refusal_text = refusal(clone_request("-clone", universe(40), universe(7)));
  EXPECT_EQ(refusal_text.rfind("Operation ID -clone cannot name this clone's snapshot image", 0), 0u) << refusal_text;
  EXPECT_TRUE(calls().empty());
}

TEST_F(CreateClone, ASourceStartedDuringTheCommitDiscardsTheSnapshot) {
  const std::string s = universe(1), t = universe(2);
  source(s);
  // The source is started while the commit runs, so the snapshot no longer proves that the source
  // was stopped.
  sim().add_hook(Hook("podman", {"commit"}).run().podman({"start", name_of(s)}));
  EXPECT_EQ(refusal(clone_request("clone-1", t, s)),
            "Clone source was started or replaced during the snapshot; snapshot discarded");
  // The discarded snapshot is gone from the store, and no target was created.
  for (const json& i : store_images()) EXPECT_NE(i["names"], json::array({"localhost/zandrel-clone:clone-1"}));
  EXPECT_EQ(status_of(name_of(t)), "absent");
}

TEST_F(CreateClone, ASnapshotThatCouldNotBeDiscardedIsNeverReused) {
  const std::string s = universe(1), t = universe(2);
  source(s);
  sim().add_hook(Hook("podman", {"commit"}).run().podman({"start", name_of(s)}));
  // The image removal fails, so the incoherent snapshot stays and the refusal tells the operator
  // to remove it by hand.
  sim().add_hook(Hook("podman", {"image", "rm"}).exit(2, "", "Error: image is busy\n"));
  json reply = refused(clone_request("clone-1", t, s));
  EXPECT_EQ(reply["error"],
            "Clone source was started or replaced during the snapshot; the snapshot could not be discarded: Podman "
            "operation failed: Error: image is busy. Remove localhost/zandrel-clone:clone-1 before retrying this "
            "operation.");
  EXPECT_EQ(reply["details"]["snapshot_discarded"], false);
  EXPECT_EQ(reply["details"]["snapshot_reference"], "localhost/zandrel-clone:clone-1");
  sim().clear_hooks();

  // The source is stopped again, but the incoherent snapshot still stands:
  // every retry refuses it until it is gone.
  ASSERT_EQ(world({"stop", name_of(s)}).code, 0);
  // Two retries: the refusal comes from what the journal recorded, not from one attempt's state,
  // so it holds on every retry.
  for (int retry = 0; retry < 2; ++retry) {
    json again = refused(clone_request("clone-1", t, s));
    EXPECT_EQ(again["error"],
              "Snapshot localhost/zandrel-clone:clone-1 was taken while the clone source changed and could not be "
              "discarded by an earlier attempt of this operation; it is not reused. Remove it before retrying this "
              "operation.");
    EXPECT_EQ(again["details"]["snapshot_discarded"], false);
  }
  EXPECT_EQ(status_of(name_of(t)), "absent");
  ASSERT_EQ(world({"image", "rm", "localhost/zandrel-clone:clone-1"}).code, 0);
  json cloned = ok(clone_request("clone-1", t, s));
  EXPECT_EQ(cloned["snapshot_reused"], false);
  // A second commit: the operator removed the snapshot, so the retry snapshots the source again
  // instead of reusing anything.
  EXPECT_EQ(count({"commit"}), 2u);
}

TEST_F(CreateClone, AnIncoherentSnapshotStaysRefusedAcrossAttemptsThatFailedOtherwise) {
  const std::string s = universe(1), t = universe(2);
  source(s);
  sim().add_hook(Hook("podman", {"commit"}).run().podman({"start", name_of(s)}));
  sim().add_hook(Hook("podman", {"image", "rm"}).exit(2, "", "Error: image is busy\n"));
  EXPECT_EQ(refused(clone_request("clone-1", t, s))["details"]["snapshot_discarded"], false);
  sim().clear_hooks();
  ASSERT_EQ(world({"stop", name_of(s)}).code, 0);
  // An attempt that fails before it looks at the snapshot records nothing
  // about it; the incoherent image must still not be reused afterwards.
  sim().add_hook(Hook("podman", {"ps"}).nth(1).exit(125, "", "Error: store locked\n"));
  EXPECT_EQ(refusal(clone_request("clone-1", t, s)), "Podman operation failed: Error: store locked");
  sim().clear_hooks();
  // The mark from the first attempt survives the attempt that failed otherwise, so the snapshot is
  // still refused.
  json again = refused(clone_request("clone-1", t, s));
  EXPECT_EQ(again["error"],
            "Snapshot localhost/zandrel-clone:clone-1 was taken while the clone source changed and could not be "
            "discarded by an earlier attempt of this operation; it is not reused. Remove it before retrying this "
            "operation.");
  EXPECT_EQ(status_of(name_of(t)), "absent");
  EXPECT_EQ(count({"commit"}), 1u);
}

TEST_F(CreateClone, ASnapshotLeftByAnInterruptedAttemptIsReusedOnlyWhileTheSourceIsUnchanged) {
  const std::string s = universe(1), t = universe(2);
  source(s);
  // The commit succeeds; the target is not created in this attempt.
  sim().add_hook(Hook("podman", {"create"}).exit(125, "", "Error: no space\n"));
  EXPECT_EQ(refusal(clone_request("clone-1", t, s)), "Podman operation failed: Error: no space");
  sim().clear_hooks();
  // The last image in the store is taken as the snapshot from the failed first attempt.
  const json first_image = store_images().back();
  // The source ran since the first attempt began: whatever the snapshot
  // holds is not proven to be its stopped filesystem any more.
  ASSERT_EQ(world({"start", name_of(s)}).code, 0);
  ASSERT_EQ(world({"stop", name_of(s)}).code, 0);
  // The source ran after the first attempt, so its snapshot is removed once and a new one is
  // committed instead of being reused.
  json cloned = ok(clone_request("clone-1", t, s));
  EXPECT_EQ(cloned["snapshot_reused"], false);
  EXPECT_EQ(count({"commit"}), 2u);
  EXPECT_NE(cloned["snapshot_image"], first_image["id"]);
  EXPECT_EQ(count({"image", "rm", "localhost/zandrel-clone:clone-1"}), 1u);

  // The same when the stale snapshot cannot be removed: said so, and kept from reuse.
  const std::string t2 = universe(3);
  sim().add_hook(Hook("podman", {"create"}).exit(125, "", "Error: no space\n"));
  EXPECT_EQ(refusal(clone_request("clone-2", t2, s)), "Podman operation failed: Error: no space");
  sim().clear_hooks();
  ASSERT_EQ(world({"start", name_of(s)}).code, 0);
  ASSERT_EQ(world({"stop", name_of(s)}).code, 0);
  // Removing the stale snapshot fails, so the refusal reports it and asks for it to be removed.
  sim().add_hook(Hook("podman", {"image", "rm"}).exit(2, "", "Error: image is busy\n"));
  json reply = refused(clone_request("clone-2", t2, s));
  EXPECT_EQ(reply["error"],
            "Snapshot localhost/zandrel-clone:clone-2 was made by an interrupted attempt of this operation and the "
            "clone source is not proven unchanged since; the snapshot could not be discarded: Podman operation "
            "failed: Error: image is busy. Remove localhost/zandrel-clone:clone-2 before retrying this operation.");
  EXPECT_EQ(reply["details"]["snapshot_discarded"], false);
  sim().clear_hooks();
  // Even without the hook, the next attempt still reports the snapshot as not discarded and
  // doesn't reuse it.
  EXPECT_EQ(refused(clone_request("clone-2", t2, s))["details"]["snapshot_discarded"], false);
  EXPECT_EQ(status_of(name_of(t2)), "absent");
}

TEST_F(CreateClone, CloneVerificationChecksTheTargetsScope) {
  const std::string s = universe(1);
  source(s);
  struct Case {
    const char* what;
    const char* pointer;
    json value;
  } cases[] = {
      {"network", "/HostConfig/NetworkMode", "bridge"},
      {"mounts", "/Mounts", json::array({{{"Type", "bind"}}})},
  };
  int n = 2;
  for (const auto& c : cases) {
    const std::string t = universe(n++), op = std::string("clone-") + c.what;
    // The first attempt makes the target and fails; the retry verifies it.
    sim().add_hook(Hook("podman", {"create"}).run().exit(125, "", "Error: reply lost\n"));
    refused(clone_request(op, t, s));
    sim().clear_hooks();
    json doc = inspect_doc(name_of(t));
    // The real inspect document with one field replaced through a JSON pointer: the network mode
    // in one case, the mounts in the other.
    doc[json::json_pointer(c.pointer)] = c.value;
    // nth(2) edits only the second matching inspect of the target in this attempt, which the first
    // refusal expects to be the check against the supported scope.
    sim().add_hook(Hook("podman", {"container", "inspect", name_of(t)}).nth(2).exit(0, json::array({doc}).dump()));
    EXPECT_EQ(refusal(clone_request(op, t, s)), "Clone configuration does not match the supported scope") << c.what;
    sim().clear_hooks();
    // With the hook cleared, the same operation verifies, and it reports the snapshot from its
    // first attempt as reused.
    EXPECT_EQ(ok(clone_request(op, t, s))["snapshot_reused"], true) << c.what;
  }
}

}  // namespace
}  // namespace zandrel::integration
