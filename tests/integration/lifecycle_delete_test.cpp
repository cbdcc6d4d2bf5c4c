// Delete on the simulated host: the owned, stopped container goes; snapshot
// images go only when this host's journal proves they were made for the
// universe, and every kept image is reported with its reason.

#include "lifecycle_support.h"
#include "store/schema.h"

#include <algorithm>

namespace zandrel::integration {
namespace {

// Delete fixture: it plants snapshot images with chosen labels and clone rows in the operation
// journal, so that delete's provenance checks can be run against images the journal vouches for
// and images it does not.
class Delete : public LifecycleTest {
 protected:
  // A snapshot image made for `target` by `operation` from `source`.
  std::string snapshot(const std::string& name, const std::string& target, const std::string& operation,
                       const std::string& source) {
    // The labels name the target, the operation, a fixed 64-character source-container ID and the
    // universe the snapshot came from. The returned identifier is in the same form as a clone's
    // snapshot_image, the delete reply's lists and the ids from store_images().
    return host().import_image(name, {{"io.zandrel.snapshot-for", target},
                                      {"io.zandrel.snapshot-operation", operation},
                                      {"io.zandrel.snapshot-source-container", std::string(64, '5')},
                                      {"io.zandrel.universe", source}});
  }
  // Writes an operations row as if a clone had been attempted. Building the request with
  // clone_request keeps its target and source in the shape delete reads back; only the status and
  // result vary between rows.
  void journal_clone(const std::string& operation, const std::string& target, const std::string& source,
                     const char* status, const json& result) {
    // Applying the schema first makes sure the operations table exists. The tests call this after
    // real operations and many times over, so a repeated apply must still return ok.
    ASSERT_TRUE(store::apply_schema(state()).ok());
    auto db = state();
    auto stmt = db::Statement::prepare(db, "INSERT INTO operations VALUES(?1,?2,?3,?4)").value();
    // A null result is stored as SQL NULL, not as the text "null", the way a pending row with no
    // result yet looks.
    const std::optional<std::string> stored = result.is_null() ? std::nullopt : std::optional(result.dump());
    // Values go in column order: operation ID, request JSON, status, result.
    ASSERT_TRUE(stmt.bind_all(operation, clone_request(operation, target, source).dump(), status, stored).run().ok());
  }
  // The reply does not promise an order for its image lists, so both sides of each comparison are
  // sorted.
  static std::vector<std::string> sorted(const json& list) {
    std::vector<std::string> out = list.get<std::vector<std::string>>();
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Delete, RemovesTheStoppedContainerAndNeverItsVolumes) {
  const std::string u = universe(1);
  make_universe(u);
  // Clearing the calls makes the counts and the volume check below see only what delete did.
  sim().clear_calls();
  json deleted = ok(delete_request("delete-1", u));
  EXPECT_EQ(deleted, (json{{"status", "verified"},
                           {"universe_uuid", u},
                           {"absent", true},
                           {"volumes", "retained"},
                           {"snapshot_images_removed", json::array()},
                           {"snapshot_images_retained", json::array()}}));
  // Exactly one `rm` names the universe's container.
  EXPECT_EQ(count({"rm", name_of(u)}), 1u);
  EXPECT_EQ(status_of(name_of(u)), "absent");
  // No Podman argument list contains "volume", which matches the reply's "volumes": "retained".
  for (const auto& args : calls()) EXPECT_EQ(std::count(args.begin(), args.end(), "volume"), 0);

  // Deleting what is already gone is verified again without a removal.
  EXPECT_EQ(ok(delete_request("delete-2", u))["absent"], true);
  // The count is still 1, so the second delete issued no `rm` of its own.
  EXPECT_EQ(count({"rm"}), 1u);
}

TEST_F(Delete, RefusesARunningContainerAndChecksTheRemoval) {
  const std::string u = universe(1);
  // The second argument leaves the container running, which delete must refuse.
  make_universe(u, true);
  EXPECT_EQ(refusal(delete_request("delete-1", u)),
            "Refusing to delete: Container state running is not stopped; stop it explicitly first");
  ok(stop_request("stop-1", u));
  // `rm` fails with exit 2. The refusal carries Podman's stderr without its trailing newline.
  sim().add_hook(Hook("podman", {"rm"}).exit(2, "", "Error: container is busy\n"));
  EXPECT_EQ(refusal(delete_request("delete-2", u)), "Podman operation failed: Error: container is busy");
  sim().clear_hooks();
  // `rm` claims success and echoes the name, but the hook replaces the real removal, so the
  // re-check finds the container still there.
  sim().add_hook(Hook("podman", {"rm"}).exit(0, name_of(u) + "\n"));
  EXPECT_EQ(refusal(delete_request("delete-3", u)), "Container still present after removal");
  sim().clear_hooks();
  // Reusing the ID of the refused delete-3 works: a refused delete does not block a retry under
  // the same operation ID.
  EXPECT_EQ(ok(delete_request("delete-3", u))["absent"], true);
}

TEST_F(Delete, RemovesOnlySnapshotsThisJournalProvesWereMadeForTheUniverse) {
  const std::string s = universe(1), t = universe(2), other = universe(3);
  make_universe(s);
  // A real clone leaves a verified journal row whose result names this snapshot, so it is the
  // first image delete may remove.
  json cloned = ok(clone_request("clone-1", t, s));
  const std::string verified_clone = cloned["snapshot_image"];

  const std::string pending_clone = snapshot("localhost/zandrel-clone:clone-2", t, "clone-2", s);
  // Pending with no result, and failed just below, still count as proof: both images end up in the
  // removed list.
  journal_clone("clone-2", t, s, "pending", nullptr);
  const std::string failed_clone = snapshot("localhost/zandrel-clone:clone-3", t, "clone-3", s);
  journal_clone("clone-3", t, s, "failed", json{{"details", nullptr}, {"error", "x"}});
  // This image carries the same labels, but its name lies outside the localhost/zandrel-clone
  // repository, so it is kept for its name, not its journal row.
  const std::string foreign_name = snapshot("docker.io/library/other:1", t, "clone-4", s);
  journal_clone("clone-4", t, s, "pending", nullptr);
  const std::string other_image = snapshot("localhost/zandrel-clone:clone-5", t, "clone-5", s);
  // The row is verified, but its snapshot_image is a different 64-character ID, so the image it
  // names is not this one and cannot be proved.
  journal_clone("clone-5", t, s, "verified",
                json{{"snapshot_image", std::string(64, '9')}, {"source_container_id", std::string(64, '5')}});
  // This image has no journal row at all.
  const std::string unknown_operation = snapshot("localhost/zandrel-clone:clone-6", t, "clone-6", s);
  // The label names `other` as the source while the journal row says `s`. The mismatch makes the
  // image unprovable.
  const std::string other_source = snapshot("localhost/zandrel-clone:clone-7", t, "clone-7", other);
  journal_clone("clone-7", t, s, "pending", nullptr);
  // This image is provable, but its removal fails through the hook below, so it is kept with
  // Podman's error as the reason.
  const std::string busy = snapshot("localhost/zandrel-clone:clone-8", t, "clone-8", s);
  journal_clone("clone-8", t, s, "pending", nullptr);
  // The snapshot is for `other`, so deleting `t` must not touch it. It is removed later by
  // deleting `other`.
  const std::string not_for_t = snapshot("localhost/zandrel-clone:clone-9", other, "clone-9", s);
  journal_clone("clone-9", other, s, "pending", nullptr);
  sim().add_hook(Hook("podman", {"image", "rm", "localhost/zandrel-clone:clone-8"})
                     .exit(2, "", "Error: image is in use by a container\n"));

  json deleted = ok(delete_request("delete-t", t));
  EXPECT_EQ(sorted(deleted["snapshot_images_removed"]),
            sorted(json::array({verified_clone, pending_clone, failed_clone})));
  std::map<std::string, std::string> retained;
  for (const json& kept : deleted["snapshot_images_retained"]) retained[kept["image"]] = kept["reason"];
  const std::string unprovable = "snapshot provenance does not match this host's journal";
  EXPECT_EQ(retained, (std::map<std::string, std::string>{
                          {foreign_name, "image has names outside the Zandrel snapshot repository"},
                          {other_image, unprovable},
                          {unknown_operation, unprovable},
                          {other_source, unprovable},
                          {busy, "Podman operation failed: Error: image is in use by a container"}}));
  std::vector<std::string> left;
  for (const json& i : store_images()) left.push_back(i["id"]);
  for (const auto& gone : {verified_clone, pending_clone, failed_clone})
    EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), not_for_t), 1);
  // The snapshot is removed by its repository reference, once.
  EXPECT_EQ(count({"image", "rm", "localhost/zandrel-clone:clone-1"}), 1u);

  // A universe without a container still has its provable snapshots cleaned.
  sim().clear_hooks();
  const std::string leftover = snapshot("localhost/zandrel-clone:clone-10", other, "clone-10", s);
  journal_clone("clone-10", other, s, "failed", json{{"details", nullptr}, {"error", "x"}});
  json cleaned = ok(delete_request("delete-other", other));
  EXPECT_EQ(cleaned["absent"], true);
  // Both the failed clone-10 and the pending clone-9 snapshot made for `other` are removed.
  EXPECT_EQ(sorted(cleaned["snapshot_images_removed"]), sorted(json::array({leftover, not_for_t})));
}

TEST_F(Delete, ASnapshotAlsoNamedOutsideTheRepositoryIsKept) {
  const std::string s = universe(1), t = universe(2);
  make_universe(s);
  // A real clone gives a snapshot that journal provenance alone would let delete remove.
  const std::string snapshot_image = ok(clone_request("clone-1", t, s))["snapshot_image"];
  // Podman lists the snapshot under a second, foreign name as well.
  auto listing = parse_json(world({"images", "--all", "--format", "json"}).out);
  ASSERT_TRUE(listing.ok());
  // The listing is edited so that the snapshot's entry gains a second name outside the repository.
  for (json& entry : *listing)
    if (entry["Id"] == snapshot_image) entry["Names"].push_back("quay.io/someone/kept:1");
  // Every later `images` call returns the edited listing, so delete sees both names.
  sim().add_hook(Hook("podman", {"images"}).exit(0, listing->dump()));
  json deleted = ok(delete_request("delete-t", t));
  EXPECT_EQ(deleted["snapshot_images_removed"], json::array());
  EXPECT_EQ(deleted["snapshot_images_retained"],
            json::array(
                {{{"image", snapshot_image}, {"reason", "image has names outside the Zandrel snapshot repository"}}}));
  // No `image rm` is issued at all, not even for the repository name.
  EXPECT_EQ(count({"image", "rm"}), 0u);
}

}  // namespace
}  // namespace zandrel::integration
