/*
 * Table-driven tests of the checkpoint proof. Helper-built inspections go through
 * source_not_checkpointed, and literal tar listings and dump logs go through the two text checks.
 * A filled reservation goes through manifest_document and is compared with a literal JSON document
 * that pins every constant the manifest carries.
 */
#include "ops/migration/checkpoint_proof.h"

#include <gtest/gtest.h>

namespace zandrel::migration {
namespace checkpoint_proof_test {

// A 64-character container ID; the "another container" case uses a different 64-character ID, so
// the two differ only in content, not in length.
const std::string kContainer(64, 'c');

json inspected(const std::string& id, const char* status, const json& checkpointed) {
  // Pid follows the status: only "exited" gets 0 and every other status gets 42, so a "stopping"
  // container still shows a live process.
  json d{{"Id", id}, {"State", {{"Status", status}, {"Pid", std::string(status) == "exited" ? 0 : 42}}}};
  // Passing null leaves Checkpointed out of State entirely, which is how the "not checkpointed"
  // case is built.
  if (!checkpointed.is_null()) d["State"]["Checkpointed"] = checkpointed;
  return d;
}

TEST(MigrationCheckpointProof, OnlyTheReservedContainerStoppedByItsCheckpointIsProven) {
  // Every rejection except a vanished container shares this one reason, so the table tells failing
  // cases apart only by whether they fail.
  const std::string not_it = "source is not the reserved container in a checkpointed, stopped state";
  struct Case {
    const char* what;
    std::optional<json> inspection;
    std::optional<std::string> reason;
  } cases[] = {
      {"gone", std::nullopt, "source container disappeared"},
      {"checkpointed and stopped", inspected(kContainer, "exited", true), std::nullopt},
      {"another container", inspected(std::string(64, 'd'), "exited", true), not_it},
      {"not checkpointed", inspected(kContainer, "exited", nullptr), not_it},
      {"checkpointed said as text", inspected(kContainer, "exited", "true"), not_it},
      {"still running", inspected(kContainer, "running", true), not_it},
      {"stopping with its process", inspected(kContainer, "stopping", true), not_it},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing optionals checks both that the right cases pass (nullopt) and the exact reason
    // text of those that fail.
    EXPECT_EQ(source_not_checkpointed(c.inspection, kContainer), c.reason);
  }
}

TEST(MigrationCheckpointProof, TheArchiveMustListEveryCheckpointEntryAsAWholeLine) {
  EXPECT_TRUE(lists_checkpoint_entries("config.dump\nspec.dump\ncheckpoint/\ncheckpoint/inventory.img\n"));
  // CRLF line ends, a missing final newline and a different entry order are all still accepted.
  EXPECT_TRUE(lists_checkpoint_entries("checkpoint/inventory.img\r\nspec.dump\r\nconfig.dump"));
  // Rejected in turn: a missing entry, a missing spec entry, "./"-prefixed names, a ".bak" suffix,
  // and an empty listing.
  for (const char* listing : {"config.dump\nspec.dump\n", "config.dump\ncheckpoint/inventory.img\n",
                              "./config.dump\n./spec.dump\n./checkpoint/inventory.img\n",
                              "config.dump.bak\nspec.dump\ncheckpoint/inventory.img\n", ""})
    EXPECT_FALSE(lists_checkpoint_entries(listing)) << listing;
}

TEST(MigrationCheckpointProof, TheDumpLogMustShowTheQualifiedRuntimeFinishing) {
  EXPECT_TRUE(
      shows_qualified_dump("(00.000) Version: 3.15 (gitid v3.15.5.3)\n(01.000) Dumping finished successfully\n"));
  // A finished dump by a different runtime git ID is not a qualified dump.
  EXPECT_FALSE(
      shows_qualified_dump("(00.000) Version: 3.17 (gitid v3.17.1)\n(01.000) Dumping finished successfully\n"));
  // The qualified git ID with an error line instead of the finish line fails.
  EXPECT_FALSE(shows_qualified_dump("(00.000) Version: 3.15 (gitid v3.15.5.3)\n(01.000) Error (criu/cr-dump.c)\n"));
  // Both phrases on one line without the log's own framing fail, so the markers are not matched as
  // these bare words.
  EXPECT_FALSE(shows_qualified_dump("gitid v3.15.5.3 Dumping finished successfully"));
  // An empty log fails, which is also how finalize judges an unreadable log.
  EXPECT_FALSE(shows_qualified_dump(""));
}

TEST(MigrationCheckpointProof, TheManifestRecordsTheReservationAndWhatWasProven) {
  store::Reservation r;
  r.operation_id = "ckpt-1";
  r.container_id = kContainer;
  r.image_id = std::string(64, 'e');
  r.source_host_uuid = "11111111-1111-4111-8111-111111111111";
  r.destination_host_uuid = "22222222-2222-4222-8222-222222222222";
  r.container_started_at = "2024-05-01T10:00:00Z";
  // The reservation's state is set here but is absent from the expected manifest, so it is not
  // recorded.
  r.state = "checkpointing";
  r.created_at = 1714557600;
  // Runtime blockers are recorded as given, which shows a blocker at finalization does not stop
  // the manifest from being written.
  const json manifest = manifest_document({.operation_id = "ckpt-1",
                                           .universe_uuid = "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c",
                                           .reservation = r,
                                           .archive_bytes = 4096,
                                           .archive_sha256 = std::string(64, '1'),
                                           .dump_log_sha256 = std::string(64, '2'),
                                           .checkpointed_at = "2024-05-01T10:00:05Z",
                                           .runtime = {{"kernel", "6.1.0"}},
                                           .runtime_blockers = {"private runtime `criu check` failed"}});
  // The expected document pins the file names, format, authority and scope text, so changing any
  // of these constants fails this test.
  EXPECT_EQ(manifest, json::parse(R"({
    "archive": {"bytes": 4096, "compression": "zstd", "file": "checkpoint.tar.zst",
                "sha256": "1111111111111111111111111111111111111111111111111111111111111111"},
    "authority": "This checkpoint does not authorize restore on any host and does not release the reservation. Only migration_authorize_transfer issues a handoff, and only a verified destination outcome bound to it ends the reservation.",
    "checkpointed_at": "2024-05-01T10:00:05Z",
    "container_id": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
    "container_started_at": "2024-05-01T10:00:00Z",
    "destination_host_uuid": "22222222-2222-4222-8222-222222222222",
    "dump_log": {"file": "dump.log", "sha256": "2222222222222222222222222222222222222222222222222222222222222222"},
    "format": "zandrel-source-checkpoint/1",
    "image_id": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
    "operation_id": "ckpt-1",
    "reserved_at": 1714557600,
    "runtime": {"kernel": "6.1.0"},
    "runtime_blockers_at_finalization": ["private runtime `criu check` failed"],
    "scope": "experimental source-side checkpoint: default rootful Podman store, network-disabled, mount-free, journal-owned container with musl processes, packaged zandrel-vzcriu 3.15.5.3 through its private-path shim",
    "source_host_uuid": "11111111-1111-4111-8111-111111111111",
    "universe_uuid": "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c"
  })"));
}

}  // namespace checkpoint_proof_test
}  // namespace zandrel::migration
