// The verdicts of a transfer authorization through the real daemon on one
// simulated source host: the outbox's room at its boundary and when it
// cannot be measured, the manifest held against the reservation field by
// field, the runtime the handoff names taken from what the checkpoint
// recorded, and a request that names another destination or a reservation
// made on another host. Every refusal leaves no authorization, the
// reservation checkpointed and the outbox empty.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "host/sha256.h"
#include "transfer_support.h"
#include "two_hosts.h"

namespace zandrel::integration {
namespace {

class TransferAuthorization : public TransferSource {
 protected:
  fs::path outbox() { return source_->state_dir() / "outbox"; }

  // Nothing was authorized: no row, the reservation still checkpointed as
  // the checkpoint left it, and nothing in the outbox.
  void expect_nothing_authorized(const std::string& u, const json& reservation_before) {
    EXPECT_EQ(transfer_authorizations(source_->state_dir(), u), json::array());
    EXPECT_EQ(transfer_records(source_->state_dir(), u, "")["reservation"], reservation_before);
    EXPECT_TRUE(fs::is_empty(outbox()));
  }

  // Rewrites the checkpoint's manifest and the digest its journal entry
  // recorded for it, so that the artifacts still hash as recorded and only
  // the manifest's content is judged.
  void forge_manifest(const std::string& u, const json& manifest) {
    const std::string text = manifest.dump(2) + "\n";
    write_text(artifacts(u) / "manifest.json", text);
    fs::permissions(artifacts(u) / "manifest.json", fs::perms::owner_read | fs::perms::owner_write);
    sql("UPDATE operations SET result=json_set(result,'$.manifest.sha256','" + host::sha256_bytes(text).value() +
        "') WHERE id='" + checkpoint_of(u) + "'");
  }
};

TEST_F(TransferAuthorization, TheOutboxMustHoldTheArchivePlusSixtyFourMebibytes) {
  const std::string u = universe(1);
  const json checkpoint = checkpointed(u);
  const json before = transfer_records(source_->state_dir(), u, "")["reservation"];
  const std::uint64_t archive = checkpoint["archive"]["bytes"];
  const std::uint64_t required = archive + 67108864;
  const std::string path = outbox().string();
  struct Case {
    const char* what;
    json rule;
    std::string error;
    json details;
  } cases[] = {
      {"one byte less",
       {{"path", path}, {"avail", required - 1}, {"size", 2 * required}},
       std::to_string(required - 1) + " bytes available for the outbox, " + std::to_string(required) +
           " required; nothing was authorized",
       json::object()},
      {"unobservable",
       {{"path", path}, {"fail", {{"code", 1}, {"stderr", "df: " + path + ": Input/output error\n"}}}},
       "Available space for the outbox could not be observed: /usr/bin/df failed for " + path +
           " with status exit status: 1: df: " + path + ": Input/output error; nothing was authorized",
       {{"space_observation",
         {{"path", path},
          {"known", false},
          {"error",
           "/usr/bin/df failed for " + path + " with status exit status: 1: df: " + path + ": Input/output error"}}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    source_->sim().set_config("df", json::array({c.rule}));
    const json reply = refused(authorize_request(u, "auth-refused-" + std::to_string(++n)));
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_EQ(reply["details"], c.details);
    expect_nothing_authorized(u, before);
  }
  // Exactly the archive and the headroom is enough.
  source_->sim().set_config("df", json::array({{{"path", path}, {"avail", required}, {"size", 2 * required}}}));
  const json authorized = authorize(u, "auth-1");
  EXPECT_EQ(authorized["reservation"]["state"], "transfer_authorized");
  EXPECT_EQ(authorized["files"]["checkpoint.tar.zst"]["bytes"], archive);
}

TEST_F(TransferAuthorization, EveryManifestFieldIsHeldAgainstTheReservation) {
  const std::string u = universe(1);
  checkpointed(u);
  const json before = transfer_records(source_->state_dir(), u, "")["reservation"];
  const json manifest = json::parse(file_text(artifacts(u) / "manifest.json"));
  ASSERT_EQ(manifest["universe_uuid"], u);
  int n = 0;
  for (const char* field :
       {"operation_id", "universe_uuid", "container_id", "image_id", "source_host_uuid", "destination_host_uuid"}) {
    SCOPED_TRACE(field);
    json forged = manifest;
    forged[field] = field == std::string("container_id") || field == std::string("image_id")
                        ? json(std::string(64, 'f'))
                        : json("f0000000-0000-4000-8000-00000000000f");
    forge_manifest(u, forged);
    const json reply = refused(authorize_request(u, "auth-refused-" + std::to_string(++n)));
    EXPECT_EQ(reply["error"],
              std::string("The manifest ") + field + " does not match the reservation; nothing was authorized");
    EXPECT_EQ(reply["details"]["reservation"]["operation_id"], checkpoint_of(u));
    expect_nothing_authorized(u, before);
  }

  // What the manifest must record of the runtime that made the dump.
  const json::json_pointer digest("/runtime/sha256/~1usr~1lib~1zandrel-vzcriu~1criu");
  const json::json_pointer kernel("/runtime/kernel");
  struct Case {
    json::json_pointer at;
    json value;
    const char* error;
  } cases[] = {
      {digest, std::string(64, 'A'), "The manifest does not record the runtime binary SHA-256"},
      {digest, nullptr, "The manifest does not record the runtime binary SHA-256"},
      {kernel, "", "The manifest does not record the kernel release"},
      {kernel, 6, "The manifest does not record the kernel release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.to_string() + " = " + c.value.dump());
    json forged = manifest;
    forged[c.at] = c.value;
    forge_manifest(u, forged);
    const json reply = refused(authorize_request(u, "auth-refused-" + std::to_string(++n)));
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_FALSE(reply.contains("details"));
    expect_nothing_authorized(u, before);
  }
}

TEST_F(TransferAuthorization, TheHandoffNamesTheRuntimeTheCheckpointRecordedNotTheOneInstalledNow) {
  const std::string u = universe(1);
  checkpointed(u);
  const json manifest = json::parse(file_text(artifacts(u) / "manifest.json"));
  const std::string installed = manifest["runtime"]["sha256"]["/usr/lib/zandrel-vzcriu/criu"];
  const std::string kernel_now = manifest["runtime"]["kernel"];
  ASSERT_EQ(installed.size(), 64u);
  ASSERT_FALSE(kernel_now.empty());
  // The dump was made by a runtime and on a kernel other than those of the host now.
  json recorded = manifest;
  recorded["runtime"]["sha256"]["/usr/lib/zandrel-vzcriu/criu"] = std::string(64, 'a');
  recorded["runtime"]["kernel"] = "5.10.0-recorded-at-the-dump";
  forge_manifest(u, recorded);

  const json authorized = authorize(u, "auth-1");
  EXPECT_EQ(authorized["handoff"]["runtime"], (json{{"binary_sha256", std::string(64, 'a')}, {"git_id", "v3.15.5.3"}}));
  EXPECT_EQ(authorized["handoff"]["kernel_release"], "5.10.0-recorded-at-the-dump");
  EXPECT_EQ(json::parse(file_text(outbox() / authorized["authorization_id"].get<std::string>() / "handoff.json")),
            authorized["handoff"]);
}

TEST_F(TransferAuthorization, ARequestForAnotherDestinationOrAReservationMadeElsewhereIsRefused) {
  const std::string either =
      "destination_host_uuid differs from the destination recorded by the checkpoint, or the reservation names "
      "another source host";
  const std::string u = universe(1);
  checkpointed(u);
  json before = transfer_records(source_->state_dir(), u, "")["reservation"];

  json elsewhere = authorize_request(u, "auth-refused-1");
  elsewhere["destination_host_uuid"] = "e0000000-0000-4000-8000-00000000000e";
  json reply = refused(elsewhere);
  EXPECT_EQ(reply["error"], either);
  EXPECT_EQ(reply["details"]["reservation"]["destination_host_uuid"], kNamedDestination);
  expect_nothing_authorized(u, before);

  // The reservation says it was made on another host (a state directory
  // copied from elsewhere): this host is not the source it names.
  sql("UPDATE migration_reservations SET source_host_uuid='e0000000-0000-4000-8000-00000000000e' WHERE "
      "universe_uuid='" +
      u + "'");
  before = transfer_records(source_->state_dir(), u, "")["reservation"];
  reply = refused(authorize_request(u, "auth-refused-2"));
  EXPECT_EQ(reply["error"], either);
  EXPECT_EQ(reply["details"]["reservation"]["source_host_uuid"], "e0000000-0000-4000-8000-00000000000e");
  expect_nothing_authorized(u, before);

  // A universe never checkpointed here.
  reply = refused(authorize_request(universe(2), "auth-refused-3"));
  EXPECT_EQ(reply["error"], "The universe has no migration reservation on this host; nothing to authorize");
  EXPECT_EQ(reply["details"], json::object());
}

}  // namespace
}  // namespace zandrel::integration
