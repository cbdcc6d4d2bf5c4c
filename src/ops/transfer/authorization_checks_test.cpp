/*
 * Tests the authorization checks around one consistent fixture: held() is a checkpointed
 * reservation made on kHere for kThere, request() names it, manifest() describes it and
 * stopped_checkpoint() is its inspection. Each test changes one input at a time through a table of
 * cases. It compares the exact refusal message, mapped to an empty string on success by refusal(),
 * and where relevant the failure's details. The tests fix the order of checks, the wording callers
 * see, and edge cases such as non-string JSON values and overflow of the space requirement.
 */
#include "ops/transfer/authorization_checks.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zandrel::transfer {
namespace authorization_checks_test {

// The three host UUIDs differ so that a mismatch between here, there and elsewhere shows up in
// messages.
const std::string kUniverse = "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c";
const std::string kHere = "11111111-1111-4111-8111-111111111111";
const std::string kThere = "22222222-2222-4222-8222-222222222222";
const std::string kElsewhere = "33333333-3333-4333-8333-333333333333";
// 64-character IDs and digests; kBinary's all-lowercase hex is a form recorded_runtime accepts.
const std::string kContainer(64, 'c');
const std::string kImage(64, 'e');
const std::string kBinary(64, 'b');

// Defaults to checkpointed; other states are passed in to exercise checkpointed_reservation, and
// its view() is what refusal details are compared against.
store::Reservation held(const char* state = "checkpointed") {
  store::Reservation r;
  r.operation_id = "ckpt-1";
  r.container_id = kContainer;
  r.image_id = kImage;
  r.source_host_uuid = kHere;
  r.destination_host_uuid = kThere;
  r.container_started_at = "2024-01-01T00:00:00Z";
  r.state = state;
  r.created_at = 100;
  r.updated_at = 200;
  return r;
}

AuthorizeRequest request() {
  return AuthorizeRequest{
      .checkpoint_operation_id = "ckpt-1", .destination_host_uuid = kThere, .authorization_ref = "change 42"};
}

// The refusal's message, or "" when the check passed.
std::string refusal(const Status& s) { return s.ok() ? "" : s.error().message; }

// The manifest the checkpoint writes for held().
json manifest() {
  // Every identity field equals what held(), request(), kUniverse and kHere supply, so
  // manifest_describes accepts it unchanged; kBinary sits under both binary paths in the runtime
  // digests.
  return json{{"operation_id", "ckpt-1"},
              {"universe_uuid", kUniverse},
              {"container_id", kContainer},
              {"image_id", kImage},
              {"source_host_uuid", kHere},
              {"destination_host_uuid", kThere},
              {"runtime",
               {{"sha256", {{"/usr/lib/zandrel-vzcriu/criu", kBinary}, {"/usr/bin/zandrel-vzcriu", kBinary}}},
                {"kernel", "6.1.0-18-amd64"}}}};
}

// An exited, checkpointed container with no PID; passing another ID models a different container
// under the same name.
json stopped_checkpoint(const std::string& id = kContainer) {
  return json{{"Id", id}, {"State", {{"Status", "exited"}, {"Pid", 0}, {"Checkpointed", true}}}};
}

TEST(TransferAuthorizationChecks, TheRequestMustNameTheReservationMadeHereForItsDestination) {
  AuthorizeRequest other_checkpoint = request();
  other_checkpoint.checkpoint_operation_id = "ckpt-2";
  AuthorizeRequest other_destination = request();
  other_destination.destination_host_uuid = kElsewhere;
  const std::string either =
      "destination_host_uuid differs from the destination recorded by the checkpoint, or the reservation names "
      "another source host";
  // Each case gives the expected message, empty for a pass. The loop then checks that every
  // refusal is a failure whose details hold the reservation's view, or an empty object when there
  // was none.
  struct Case {
    const char* what;
    std::optional<store::Reservation> reservation;
    AuthorizeRequest request;
    std::string host_uuid;
    std::string refused;
  } cases[] = {
      {"no reservation", std::nullopt, request(), kHere,
       "The universe has no migration reservation on this host; nothing to authorize"},
      {"another checkpoint named", held(), other_checkpoint, kHere,
       "The reservation belongs to checkpoint operation ckpt-1, not ckpt-2"},
      {"another destination named", held(), other_destination, kHere, either},
      {"reserved on another host", held(), request(), kElsewhere, either},
      {"the reservation's own checkpoint, destination and host", held(), request(), kHere, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Status s = binds_request(c.reservation, c.request, c.host_uuid);
    EXPECT_EQ(refusal(s), c.refused);
    if (s.ok()) continue;
    ASSERT_TRUE(s.error().is_failure());
    const json expected = c.reservation ? json{{"reservation", c.reservation->view()}} : json::object();
    EXPECT_EQ(*s.error().details, expected);
  }
}

TEST(TransferAuthorizationChecks, OnlyACheckpointedReservationIsHandedOver) {
  EXPECT_EQ(refusal(checkpointed_reservation(held("checkpointed"))), "");
  // Every state other than checkpointed is refused, with the state's name in the message and the
  // reservation in the details.
  for (const char* state : {"reserved", "checkpointing", "checkpoint_failed", "transfer_authorized", "transferred",
                            "released", "abandoned", "collected"}) {
    const Status s = checkpointed_reservation(held(state));
    EXPECT_EQ(refusal(s), std::string("The reservation is in state ") + state +
                              "; only a checkpointed reservation can be authorized");
    if (!s.ok()) {
      EXPECT_EQ(*s.error().details, json({{"reservation", held(state).view()}}));
    }
  }
}

TEST(TransferAuthorizationChecks, TheSourceMustStillBeTheReservedCheckpointedStoppedContainer) {
  const std::string not_it =
      "The source is not the reserved container in a checkpointed, stopped state; nothing was authorized";
  json running = stopped_checkpoint();
  // A container running again with a live PID fails even though Checkpointed is still true.
  running["State"] = {{"Status", "running"}, {"Pid", 42}, {"Checkpointed", true}};
  json not_checkpointed = stopped_checkpoint();
  not_checkpointed["State"].erase("Checkpointed");
  json checkpointed_as_text = stopped_checkpoint();
  // The flag as the string "true" must not pass; only a JSON boolean counts.
  checkpointed_as_text["State"]["Checkpointed"] = "true";
  struct Case {
    const char* what;
    universe::Lookup inspection;
    std::string refused;
  } cases[] = {
      {"absent", std::nullopt,
       "The reserved source container is absent; its checkpointed state cannot be observed and nothing was "
       "authorized"},
      {"another container under the name", stopped_checkpoint(std::string(64, 'd')), not_it},
      {"running again", running, not_it},
      {"stopped but not checkpointed", not_checkpointed, not_it},
      {"checkpointed said as text", checkpointed_as_text, not_it},
      {"the reserved container, checkpointed and stopped", stopped_checkpoint(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(source_still_checkpointed(c.inspection, held())), c.refused);
  }
  // What the refusal shows: the state observed, the flag as Podman gave it,
  // and the reservation.
  const Status s = source_still_checkpointed(checkpointed_as_text, held());
  // The details keep the flag exactly as observed, here the string, next to the observed state and
  // the reservation.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ((*s.error().details)["checkpointed"], "true");
  EXPECT_EQ((*s.error().details)["reservation"], held().view());
  EXPECT_EQ((*s.error().details)["observed"]["state"], "exited");
}

TEST(TransferAuthorizationChecks, EveryManifestFieldIsComparedWithTheReservationInOrder) {
  EXPECT_EQ(refusal(manifest_describes(manifest(), request(), kUniverse, held(), kHere)), "");
  const char* fields[] = {"operation_id", "universe_uuid",    "container_id",
                          "image_id",     "source_host_uuid", "destination_host_uuid"};
  // Each of the six fields is replaced by a wrong string, null, a number and an array, then
  // removed; all five variants must name that same field.
  for (const char* field : fields) {
    const std::string expected =
        std::string("The manifest ") + field + " does not match the reservation; nothing was authorized";
    for (const json& wrong : {json("something else"), json(nullptr), json(7), json::array()}) {
      SCOPED_TRACE(std::string(field) + " = " + wrong.dump());
      json m = manifest();
      m[field] = wrong;
      const Status s = manifest_describes(m, request(), kUniverse, held(), kHere);
      EXPECT_EQ(refusal(s), expected);
      if (!s.ok()) {
        EXPECT_EQ(*s.error().details, json({{"reservation", held().view()}}));
      }
    }
    json missing = manifest();
    missing.erase(field);
    EXPECT_EQ(refusal(manifest_describes(missing, request(), kUniverse, held(), kHere)), expected);
  }
  // Two fields differ: the earlier one is named.
  json both = manifest();
  both["destination_host_uuid"] = kElsewhere;
  both["container_id"] = std::string(64, 'd');
  EXPECT_EQ(refusal(manifest_describes(both, request(), kUniverse, held(), kHere)),
            "The manifest container_id does not match the reservation; nothing was authorized");
  // The source host is this host, not whatever the reservation says.
  EXPECT_EQ(refusal(manifest_describes(manifest(), request(), kUniverse, held(), kElsewhere)),
            "The manifest source_host_uuid does not match the reservation; nothing was authorized");
}

TEST(TransferAuthorizationChecks, TheManifestMustRecordTheRuntimeDigestAndTheKernel) {
  const std::string no_digest = "The manifest does not record the runtime binary SHA-256";
  const std::string no_kernel = "The manifest does not record the kernel release";
  // The ~1 sequences escape the slashes of the binary path key, so the table can remove or replace
  // that one digest; removing it refuses, which shows this is the key recorded_runtime reads.
  const json::json_pointer digest("/runtime/sha256/~1usr~1lib~1zandrel-vzcriu~1criu");
  const json::json_pointer kernel("/runtime/kernel");
  struct Case {
    const char* what;
    json::json_pointer at;
    std::optional<json> value;  // nullopt: removed
    std::string refused;
  } cases[] = {
      {"digest missing", digest, std::nullopt, no_digest},
      {"digest in upper case", digest, std::string(64, 'B'), no_digest},
      {"digest one character short", digest, std::string(63, 'b'), no_digest},
      {"digest not a string", digest, 7, no_digest},
      {"no runtime at all", json::json_pointer("/runtime"), std::nullopt, no_digest},
      {"kernel missing", kernel, std::nullopt, no_kernel},
      {"kernel empty", kernel, "", no_kernel},
      {"kernel not a string", kernel, json::array({"6.1"}), no_kernel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json m = manifest();
    // A value replaces the target; nullopt erases the pointer's last token from its parent, which
    // for /runtime removes the whole section.
    if (c.value)
      m[c.at] = *c.value;
    else
      m[c.at.parent_pointer()].erase(c.at.back());
    auto recorded = recorded_runtime(m);
    ASSERT_FALSE(recorded.ok());
    EXPECT_EQ(recorded.error().message, c.refused);
    // These are plain errors, not failures with details, unlike the refusals from the other
    // checks.
    EXPECT_FALSE(recorded.error().is_failure());
  }
  auto recorded = recorded_runtime(manifest());
  ASSERT_TRUE(recorded.ok());
  EXPECT_EQ(recorded->binary_sha256, kBinary);
  EXPECT_EQ(recorded->kernel, "6.1.0-18-amd64");
}

TEST(TransferAuthorizationChecks, TheOutboxMustHoldTheArchivePlusSixtyFourMebibytes) {
  const std::uint64_t archive = 1000;
  // The headroom is 64 MiB (67108864 bytes), so a 1000-byte archive needs 67109864 bytes
  // available; exactly that passes and one byte less refuses.
  const std::uint64_t required = archive + 67108864;
  EXPECT_EQ(refusal(outbox_has_room(required, archive, "/state/outbox")), "");
  EXPECT_EQ(refusal(outbox_has_room(required + 1, archive, "/state/outbox")), "");
  const Status short_by_one = outbox_has_room(required - 1, archive, "/state/outbox");
  EXPECT_EQ(refusal(short_by_one),
            "67109863 bytes available for the outbox, 67109864 required; nothing was authorized");
  ASSERT_TRUE(short_by_one.error().is_failure());
  EXPECT_EQ(*short_by_one.error().details, json::object());
  // The requirement saturates instead of wrapping round to a small number.
  EXPECT_EQ(refusal(outbox_has_room(UINT64_MAX - 1, UINT64_MAX - 10, "/o")),
            "18446744073709551614 bytes available for the outbox, 18446744073709551615 required; nothing was "
            "authorized");
  // With the requirement saturated at UINT64_MAX, UINT64_MAX available is just enough.
  EXPECT_EQ(refusal(outbox_has_room(UINT64_MAX, UINT64_MAX, "/o")), "");

  // A space that cannot be measured is not room.
  const Status unknown = outbox_has_room(error("/usr/bin/df failed for /state/outbox"), archive, "/state/outbox");
  EXPECT_EQ(refusal(unknown),
            "Available space for the outbox could not be observed: /usr/bin/df failed for /state/outbox; nothing was "
            "authorized");
  ASSERT_TRUE(unknown.error().is_failure());
  EXPECT_EQ(*unknown.error().details,
            (json{{"space_observation",
                   {{"path", "/state/outbox"}, {"known", false}, {"error", "/usr/bin/df failed for /state/outbox"}}}}));
}

TEST(TransferAuthorizationChecks, TheHandoffStatesWhatTheCheckpointRecordedNotFreshFacts) {
  // Digests made of repeated 1s and 2s make it easy to see which input each field comes from in
  // the expected document.
  const json handoff = handoff_document({.authorization_id = "a0000000-0000-4000-8000-00000000000a",
                                         .authorize_operation_id = "auth-1",
                                         .issued_at = 1700000000,
                                         .universe_uuid = kUniverse,
                                         .source_host_uuid = kHere,
                                         .source_container_id = kContainer,
                                         .image_id = kImage,
                                         .request = request(),
                                         .checkpoint = {.archive_sha256 = std::string(64, '1'),
                                                        .manifest_sha256 = std::string(64, '2'),
                                                        .archive_bytes = 4096},
                                         .runtime = {.binary_sha256 = kBinary, .kernel = "6.1.0-18-amd64"}});
  // The expected document also checks the fixed file names, format tag and runtime git ID that
  // handoff_document adds to the facts passed in.
  EXPECT_EQ(handoff, json::parse(R"({
    "archive": {"bytes": 4096, "file": "checkpoint.tar.zst",
                "sha256": "1111111111111111111111111111111111111111111111111111111111111111"},
    "authorization_id": "a0000000-0000-4000-8000-00000000000a",
    "authorization_ref": "change 42",
    "authorize_operation_id": "auth-1",
    "checkpoint_operation_id": "ckpt-1",
    "destination_host_uuid": "22222222-2222-4222-8222-222222222222",
    "format": "zandrel-transfer-handoff/1",
    "image_id": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
    "issued_at": 1700000000,
    "kernel_release": "6.1.0-18-amd64",
    "manifest": {"file": "manifest.json",
                 "sha256": "2222222222222222222222222222222222222222222222222222222222222222"},
    "runtime": {"binary_sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                "git_id": "v3.15.5.3"},
    "source_container_id": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
    "source_host_uuid": "11111111-1111-4111-8111-111111111111",
    "universe_uuid": "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c"
  })"));
}

TEST(TransferAuthorizationChecks, TheCheckpointResultMustRecordBothDigestsAndTheArchiveSize) {
  // Short digests pass here because recorded_artifacts checks only presence and type, not length
  // or case.
  const json good{{"archive", {{"sha256", "a1"}, {"bytes", 10}}}, {"manifest", {{"sha256", "m1"}}}};
  auto recorded = recorded_artifacts(good);
  ASSERT_TRUE(recorded.ok());
  EXPECT_EQ(recorded->archive_sha256, "a1");
  EXPECT_EQ(recorded->manifest_sha256, "m1");
  EXPECT_EQ(recorded->archive_bytes, 10u);
  // Each case overwrites one path. A null or numeric digest, an archive that is a string instead
  // of an object, and a size that is negative, fractional or text all read as missing.
  struct Case {
    const char* pointer;
    json value;
    const char* refused;
  } cases[] = {
      {"/archive/sha256", nullptr, "Missing recorded archive hash"},
      {"/archive", "a1", "Missing recorded archive hash"},
      {"/manifest/sha256", 5, "Missing recorded manifest hash"},
      {"/archive/bytes", -1, "Missing recorded archive size"},
      {"/archive/bytes", 1.5, "Missing recorded archive size"},
      {"/archive/bytes", "10", "Missing recorded archive size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    json result = good;
    result[json::json_pointer(c.pointer)] = c.value;
    auto r = recorded_artifacts(result);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.refused);
  }
}

}  // namespace authorization_checks_test
}  // namespace zandrel::transfer
