// The fresh checks a replay adds to a verified result: the checkpoint's
// artifacts, the published outbox files and the outcome document, re-hashed
// against what the result recorded; and whether the observed container is
// still the recorded one.
#include "journal/replay.h"

#include "host/sha256.h"
#include "ops/restore/observation.h"
#include "ops/restore/outcome_check.h"
#include "ops/transfer/outbox_check.h"
#include "store/artifacts.h"
#include "store/layout.h"
#include "store/private_files.h"
#include "store/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zandrel::journal {
namespace {

using host::sha256_bytes;
using store::write_private;

// Each test's own state directory, laid out as the daemon lays it out.
struct State {
  testing::TempDir dir;
  store::Layout layout{dir.path()};
  // A failed preparation is reported, but the test goes on.
  State() { EXPECT_TRUE(store::prepare_directories(layout).ok()); }
};

std::string make_dir(const std::string& parent, const std::string& name) {
  std::string dir = parent + "/" + name;
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

TEST(ReplayChecks, ArtifactsAreRehashedAgainstTheRecordedDigests) {
  State state;
  const std::string dir = make_dir(state.layout.migrations(), "ckpt-artifacts");
  ASSERT_TRUE(write_private(dir + "/checkpoint.tar.zst", "archive").ok());
  ASSERT_TRUE(write_private(dir + "/manifest.json", "manifest").ok());
  // The expected digests are hashed from the same bytes that were written to the files.
  const std::string archive = sha256_bytes("archive").value();
  const std::string manifest = sha256_bytes("manifest").value();
  // Each case gives the digests a stored result recorded, and which of them should match. Empty
  // strings and absent digests both fail, and swapped digests fail on both files.
  struct Case {
    std::optional<std::string> archive, manifest;
    bool archive_matches, manifest_matches;
  } cases[] = {
      {archive, manifest, true, true},
      {"", "", false, false},  // digests missing from the stored result
      {std::nullopt, std::nullopt, false, false},
      {manifest, archive, false, false},
  };
  for (const auto& c : cases) {
    json check = store::verify_artifacts(state.layout, "ckpt-artifacts", c.archive, c.manifest).value();
    // Presence and the observed archive digest come from the file itself, whatever digest was
    // expected.
    EXPECT_EQ(check["archive_present"], true);
    EXPECT_EQ(check["archive_sha256"], archive);
    EXPECT_EQ(check["archive_sha256_matches"], c.archive_matches);
    EXPECT_EQ(check["manifest_sha256_matches"], c.manifest_matches);
    // The manifest's content is not JSON naming a dump log, so the dump log never matches here.
    EXPECT_EQ(check["dump_log_sha256_matches"], false);  // this manifest binds no dump log
    EXPECT_TRUE(check["observed_at"].is_number_unsigned());
  }
  // An archive replaced by a link is not the preserved artifact.
  ASSERT_EQ(::unlink((dir + "/checkpoint.tar.zst").c_str()), 0);
  // A symlink at the archive path counts as absent with a null digest, while the manifest still
  // matches.
  ASSERT_EQ(::symlink((dir + "/manifest.json").c_str(), (dir + "/checkpoint.tar.zst").c_str()), 0);
  json gone = store::verify_artifacts(state.layout, "ckpt-artifacts", archive, manifest).value();
  EXPECT_EQ(gone["archive_present"], false);
  EXPECT_TRUE(gone["archive_sha256"].is_null());
  EXPECT_EQ(gone["archive_sha256_matches"], false);
  EXPECT_EQ(gone["manifest_sha256_matches"], true);
}

TEST(ReplayChecks, TheDumpLogIsCheckedAgainstTheDigestTheRecordedManifestBinds) {
  State state;
  const std::string dir = make_dir(state.layout.migrations(), "ckpt-dump-log");
  const std::string log = "(gitid v3.15.5.3)\nDumping finished successfully\n";
  ASSERT_TRUE(write_private(dir + "/dump.log", log).ok());
  // The manifest binds the dump log's digest under dump_log.sha256.
  const std::string manifest =
      json{{"dump_log", {{"file", "dump.log"}, {"sha256", sha256_bytes(log).value()}}}}.dump(2);
  ASSERT_TRUE(write_private(dir + "/manifest.json", manifest).ok());
  // recorded is the manifest's own digest, the value a stored result would hold.
  const std::string recorded = sha256_bytes(manifest).value();
  auto dump_log_matches = [&](const std::optional<std::string>& expected_manifest) {
    return store::verify_artifacts(state.layout, "ckpt-dump-log", std::nullopt, expected_manifest)
        .value()["dump_log_sha256_matches"];
  };
  // The dump log matches only when the expected manifest digest is the file's real digest and the
  // log still hashes to the bound value. No digest, another digest, an edited log or a removed log
  // all give false.
  EXPECT_EQ(dump_log_matches(recorded), true);
  EXPECT_EQ(dump_log_matches(std::nullopt), false);
  EXPECT_EQ(dump_log_matches(std::string(64, '0')), false);  // not the recorded manifest
  ASSERT_TRUE(write_private(dir + "/dump.log", log + "edited").ok());
  EXPECT_EQ(dump_log_matches(recorded), false);
  ASSERT_EQ(::unlink((dir + "/dump.log").c_str()), 0);
  EXPECT_EQ(dump_log_matches(recorded), false);
}

TEST(ReplayChecks, OutboxFilesAreRehashedAgainstTheAuthorization) {
  const std::string id = "5b1e2d3c-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
  State state;
  const std::string dir = make_dir(state.layout.outbox(), id);
  ASSERT_TRUE(write_private(dir + "/checkpoint.tar.zst", "archive").ok());
  ASSERT_TRUE(write_private(dir + "/handoff.json", "handoff").ok());
  // A directory at the manifest path is not a regular file, so the manifest counts as absent.
  ASSERT_EQ(::mkdir((dir + "/manifest.json").c_str(), 0700), 0);  // not a regular file: absent
  // The result records the archive and manifest digests. The handoff digest differs from the
  // file's, so that file is present but does not match.
  json result{{"authorization_id", id},
              {"handoff",
               {{"archive", {{"sha256", sha256_bytes("archive").value()}}},
                {"manifest", {{"sha256", sha256_bytes("manifest").value()}}}}},
              {"handoff_sha256", std::string(64, '0')}};
  json check = transfer::verify_outbox(state.layout, result).value();
  // The outbox directory is the outbox root joined with the authorization ID.
  EXPECT_EQ(check["outbox_directory"], dir);
  json expected{
      {"checkpoint.tar.zst", {{"present", true}, {"sha256", sha256_bytes("archive").value()}, {"matches", true}}},
      {"manifest.json", {{"present", false}, {"sha256", nullptr}, {"matches", false}}},
      {"handoff.json", {{"present", true}, {"sha256", sha256_bytes("handoff").value()}, {"matches", false}}}};
  EXPECT_TRUE(json_equal(check["files"], expected)) << check["files"].dump();
  // A non-string authorization_id is refused just like a missing one.
  EXPECT_EQ(transfer::verify_outbox(state.layout, json{{"authorization_id", 5}}).error().message,
            "Missing authorization_id");
}

TEST(ReplayChecks, TheOutcomeDocumentIsRehashed) {
  const std::string id = "6c2f3e4d-5a6b-4c7d-9e8f-0a1b2c3d4e5f";
  State state;
  const std::string dir = make_dir(state.layout.outbox(), id);
  const std::string digest = sha256_bytes("outcome").value();
  json result{{"authorization_id", id}, {"outcome", {{"sha256", digest}}}};
  // Before the file exists it is reported absent, with a null digest and no match.
  json absent = restore::verify_outcome(state.layout, result).value();
  EXPECT_EQ(absent["file"], dir + "/outcome.json");
  EXPECT_EQ(absent["present"], false);
  EXPECT_TRUE(absent["sha256"].is_null());
  EXPECT_EQ(absent["matches"], false);

  ASSERT_TRUE(write_private(dir + "/outcome.json", "outcome").ok());
  json present = restore::verify_outcome(state.layout, result).value();
  EXPECT_EQ(present["present"], true);
  EXPECT_EQ(present["sha256"], digest);
  EXPECT_EQ(present["matches"], true);
  // Without a recorded outcome digest nothing matches, even when the file is present; with no
  // authorization_id at all the check fails.
  EXPECT_EQ(restore::verify_outcome(state.layout, json{{"authorization_id", id}}).value()["matches"], false);
  EXPECT_EQ(restore::verify_outcome(state.layout, json::object()).error().message, "Missing authorization_id");
}

TEST(ReplayChecks, CurrentMatchesRecordedContainer) {
  // A match needs equal IDs in both documents. A different, absent or null current ID gives false.
  // A stored result without a string container_id, or one that is not an object, gives null.
  const std::string a(64, 'a'), b(64, 'b');
  struct Case {
    json stored, current, expected;
  } cases[] = {
      {json{{"container_id", a}}, json{{"container_id", a}, {"present", true}}, true},
      {json{{"container_id", a}}, json{{"container_id", b}, {"present", true}}, false},
      {json{{"container_id", a}}, json{{"present", false}}, false},
      {json{{"container_id", a}}, json{{"container_id", nullptr}}, false},
      {json{{"status", "verified"}}, json{{"container_id", a}}, nullptr},
      {json{{"container_id", 7}}, json{{"container_id", a}}, nullptr},
      {json::array(), json{{"container_id", a}}, nullptr},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(json_equal(current_matches_recorded_container(c.stored, c.current), c.expected)) << c.stored.dump();
}

TEST(DestinationObservation, ListsTheContainersLabelledForTheUniverse) {
  const std::string u = "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c";
  // Only exact label matches are listed, so the upper-case UUID of the second entry and the null
  // labels of the third are left out. The fourth entry, which has no Names or State, is kept with
  // nulls.
  json listing = json::parse(R"([
    {"Id":"1","Names":["zandrel-3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c"],"State":"running",
     "Labels":{"io.zandrel.universe":"3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c"},"Image":"x"},
    {"Id":"2","Names":["other"],"State":"exited","Labels":{"io.zandrel.universe":"3F2C8A4E-1B7D-4C9E-A2F0-5D6E7F8A9B0C"}},
    {"Id":"3","Names":["plain"],"State":"exited","Labels":null},
    {"Id":"4","Labels":{"io.zandrel.universe":"3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c"}}
  ])");
  // Keys come out in lower case, and the image field is dropped.
  json expected = json::parse(R"([
    {"id":"1","names":["zandrel-3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c"],"state":"running"},
    {"id":"4","names":null,"state":null}
  ])");
  EXPECT_TRUE(json_equal(restore::labelled_containers(listing, u), expected));
  // An empty listing yields an empty array.
  EXPECT_EQ(restore::labelled_containers(json::array(), u), json::array());
}

}  // namespace
}  // namespace zandrel::journal
