// The handoff between two simulated hosts through the real daemons: a
// universe checkpointed and authorized on the source, carried by the
// transport into the destination's inbox, and assessed there; then the
// destination's inbox tampered with in every way an outside transport could,
// each alone, and the authorization's own refusals on the source.
#include "host/sha256.h"
#include "two_hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace zandrel::integration {
namespace {

using Handoff = TwoHosts;

TEST_F(Handoff, ACheckpointTravelsAndTheDestinationFindsItCompatible) {
  const std::string u = universe(1);
  checkpointed(u);
  // The first authorization of a freshly checkpointed universe must not be reported as resumed;
  // its handoff must name the destination fixture's host UUID.
  json authorized = ok(*source_, authorize_request(u, "auth-1"));
  const std::string id = authorized["authorization_id"];
  EXPECT_EQ(authorized["resumed_after_interruption"], false);
  EXPECT_EQ(authorized["reservation"]["state"], "transfer_authorized");
  EXPECT_EQ(authorized["handoff"]["destination_host_uuid"], destination_uuid_);
  EXPECT_EQ(authorized["handoff"]["format"], "zandrel-transfer-handoff/1");
  EXPECT_EQ(authorized["handoff"]["runtime"]["git_id"], "v3.15.5.3");
  // All three artifacts must sit in the source outbox with permission bits of exactly 0600, so
  // only the owner can read or write them.
  for (const char* file : {"checkpoint.tar.zst", "manifest.json", "handoff.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((outbox(id) / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
  // The transport helper's empty result is taken as success, so every later check reads the
  // destination's own inbox copy.
  ASSERT_EQ(testhost::transport(*source_, *destination_, id), "");

  // The preflight runs on the destination against the inbox copy, with its own operation id.
  json report = ok(*destination_, preflight_request(u, id, "dpre-1"));
  EXPECT_EQ(report["compatible"], true) << report["blockers"].dump();
  EXPECT_EQ(report["blockers"], json::array());
  EXPECT_EQ(report["effects"], "none: preflight does not claim, copy, create or restore anything");
  const json& facts = report["facts"];
  EXPECT_EQ(facts["archive"]["matches_handoff"], true);
  EXPECT_EQ(facts["archive"]["config"]["universe_label"], u);
  EXPECT_EQ(facts["manifest"]["matches_handoff"], true);
  // A null here means no container on the destination already holds the universe's name.
  EXPECT_EQ(facts["name_occupied_by"], nullptr);
  EXPECT_EQ(facts["image_present"], true);

  // The bytes on the destination are the source's, and hash as the row says.
  for (const char* file : {"checkpoint.tar.zst", "manifest.json", "handoff.json"})
    EXPECT_EQ(file_text(inbox(id) / file), file_text(outbox(id) / file)) << file;
  // Two checks of the hash: the destination's report agrees with the authorization reply, and the
  // outbox bytes, hashed here, agree with the reply too.
  EXPECT_EQ(facts["handoff_sha256"], authorized["handoff_sha256"]);
  EXPECT_EQ(host::sha256((outbox(id) / "handoff.json").string()).value(), authorized["handoff_sha256"]);
  // Nothing changed on the destination but its journal.
  EXPECT_FALSE(fs::exists(destination_->state_dir() / "migrations" / "dpre-1"));
  EXPECT_EQ(destination_->sim().container(name_of(u)), std::nullopt);
}

// Each case breaks exactly one field, in type, length, case, sign, name or emptiness, and the
// refusal's details must list that field alone.
TEST_F(Handoff, EveryMalformedHandoffFieldIsNamed) {
  const std::string u = universe(1);
  const std::string id = handed_over(u);
  const json original = json::parse(file_text(inbox(id) / "handoff.json"));
  const std::pair<const char*, json> cases[] = {
      {"format", "zandrel-transfer-handoff/2"},
      {"authorization_id", "5b1e2d3c-4f5a-4b6c-8d7e-9f0a1b2c3d4e"},
      {"universe_uuid", "not-a-uuid"},
      {"source_host_uuid", 7},
      {"destination_host_uuid", nullptr},
      {"source_container_id", std::string(64, 'C')},
      {"image_id", std::string(63, 'e')},
      {"checkpoint_operation_id", "ckpt_1"},
      {"archive", {{"file", "checkpoint.tar.zst"}, {"bytes", -1}, {"sha256", std::string(64, 'a')}}},
      {"manifest", {{"file", "other.json"}, {"sha256", std::string(64, 'a')}}},
      {"runtime", {{"git_id", 3}, {"binary_sha256", std::string(64, 'a')}}},
      {"kernel_release", ""},
  };
  // Each preflight needs its own operation id, so the counter gives bad-0, bad-1 and so on.
  int n = 0;
  for (const auto& [field, bad] : cases) {
    SCOPED_TRACE(field);
    // Each case starts again from the untouched handoff, so earlier changes never add up.
    json tampered = original;
    tampered[field] = bad;
    write_text(inbox(id) / "handoff.json", tampered.dump(2) + "\n");
    json reply = refused(*destination_, preflight_request(u, id, "bad-" + std::to_string(n++)));
    EXPECT_EQ(reply["error"], "The inbox handoff is malformed; nothing was claimed or restored");
    EXPECT_EQ(reply["details"], json({{"malformed_fields", {field}}}));
  }
}

// Every case tampers with the inbox in one way only. A problem with the handoff file refuses the
// request outright. A problem with the archive or manifest still yields a report, but one whose
// blockers mark it incompatible.
TEST_F(Handoff, ATamperedInboxIsNeverTrusted) {
  const std::string u = universe(1);
  const std::string id = handed_over(u);
  const fs::path dir = inbox(id);
  // The original contents are captured once, before any tampering, so each case can start again
  // from them.
  const std::string handoff_text = file_text(dir / "handoff.json");
  const std::string archive_text = file_text(dir / "checkpoint.tar.zst");
  const std::string manifest_text = file_text(dir / "manifest.json");
  const std::string handoff_path = (dir / "handoff.json").string();
  const std::string archive_path = (dir / "checkpoint.tar.zst").string();
  // Each entry is removed before it is rewritten. Otherwise the write would follow a symbolic link
  // into the source outbox, block on a FIFO that has no reader, or fail on a directory.
  auto restore_inbox = [&] {
    for (const auto& [name, text] :
         {std::pair{"handoff.json", handoff_text}, std::pair{"checkpoint.tar.zst", archive_text},
          std::pair{"manifest.json", manifest_text}}) {
      fs::remove_all(dir / name);
      write_text(dir / name, text);
    }
  };
  // Edits always start from the original handoff text, so two edits never meet in one case.
  auto with_handoff = [&](const std::function<void(json&)>& change) {
    json h = json::parse(handoff_text);
    change(h);
    write_text(dir / "handoff.json", h.dump(2) + "\n");
  };
  const std::string unusable = "The inbox handoff is unusable: ";
  const std::string unclaimed = "; nothing was claimed or restored";
  // A non-empty failure means the preflight itself must be refused. Otherwise the preflight must
  // succeed and report blockers.
  struct Case {
    const char* what;
    std::function<void()> tamper;
    std::string failure;                // the preflight's refusal, or
    std::vector<std::string> blockers;  // the blockers it reports (empty: an archive mismatch)
  } cases[] = {
      {"handoff larger than the limit",
       [&] { write_text(dir / "handoff.json", std::string(65537, ' ')); },
       unusable + handoff_path + " exceeds 65536 bytes" + unclaimed,
       {}},
      {"handoff is a symbolic link",
       [&] {
         // The link points at the genuine outbox handoff, so its content is valid, and only the
         // file type can be refused.
         fs::remove(dir / "handoff.json");
         fs::create_symlink(outbox(id) / "handoff.json", dir / "handoff.json");
       },
       unusable + handoff_path + " is not a regular file" + unclaimed,
       {}},
      {"handoff is a FIFO",
       [&] {
         // The FIFO has no writer; the expected reply shows it is refused by its type rather than
         // waited on.
         fs::remove(dir / "handoff.json");
         ASSERT_EQ(::mkfifo(handoff_path.c_str(), 0600), 0);
       },
       unusable + handoff_path + " is not a regular file" + unclaimed,
       {}},
      {"handoff is a directory",
       [&] {
         fs::remove(dir / "handoff.json");
         fs::create_directory(dir / "handoff.json");
       },
       unusable + handoff_path + " is not a regular file" + unclaimed,
       {}},
      {"handoff names another destination",
       [&] { with_handoff([&](json& h) { h["destination_host_uuid"] = source_uuid_; }); },
       "",
       {"the handoff destination " + source_uuid_ + " is not this host",
        "the manifest disagrees with the handoff on destination_host_uuid"}},
      {"handoff names another universe",
       [&] { with_handoff([&](json& h) { h["universe_uuid"] = universe(9); }); },
       "",
       {"the handoff is for universe " + universe(9) + ", not " + u,
        "the manifest disagrees with the handoff on universe_uuid"}},
      {"handoff names this host as its source",
       [&] {
         // The destination stays this host, so only the source-related blockers appear, next to
         // the manifest's disagreement.
         with_handoff([&](json& h) {
           h["source_host_uuid"] = destination_uuid_;
           h["destination_host_uuid"] = destination_uuid_;
         });
       },
       "",
       {"the handoff source is this host", "the manifest disagrees with the handoff on source_host_uuid"}},
      {"archive truncated",
       [&] { write_text(dir / "checkpoint.tar.zst", archive_text.substr(0, archive_text.size() / 2)); },
       "",
       {}},
      {"archive byte flipped",
       [&] {
         // XOR with 0x20 flips one bit at the middle byte and keeps the length, so only the hash
         // can catch the change.
         std::string flipped = archive_text;
         flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x20);
         write_text(dir / "checkpoint.tar.zst", flipped);
       },
       "",
       {}},
      {"archive is a symbolic link",
       [&] {
         // Unlike the handoff case, an archive that is a link becomes a blocker rather than a
         // refusal.
         fs::remove(dir / "checkpoint.tar.zst");
         fs::create_symlink(outbox(id) / "checkpoint.tar.zst", dir / "checkpoint.tar.zst");
       },
       "",
       {"the archive in the inbox is unusable: " + archive_path + " is not a regular file"}},
      {"archive is a FIFO",
       [&] {
         fs::remove(dir / "checkpoint.tar.zst");
         ASSERT_EQ(::mkfifo(archive_path.c_str(), 0600), 0);
       },
       "",
       {"the archive in the inbox is unusable: " + archive_path + " is not a regular file"}},
      {"manifest replaced",
       [&] { write_text(dir / "manifest.json", "{}\n"); },
       "",
       {"the manifest in the inbox (sha256 " + host::sha256_bytes("{}\n").value() + ") does not match the handoff"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restoring before each case keeps every tamper alone, whatever the previous case left behind.
    restore_inbox();
    c.tamper();
    // An ASSERT inside a tamper lambda only leaves the lambda, so the test checks here and stops.
    if (HasFatalFailure()) return;
    // The request is sent directly rather than through ok or refused, because either outcome is
    // expected depending on the case.
    json reply = destination_->request(preflight_request(u, id, "tamper-" + std::to_string(n++)));
    if (!c.failure.empty()) {
      EXPECT_EQ(reply["ok"], false) << reply.dump();
      EXPECT_EQ(reply["error"], c.failure);
    } else {
      ASSERT_EQ(reply["ok"], true) << reply.dump();
      const json& blockers = reply["data"]["blockers"];
      if (!c.blockers.empty()) {
        EXPECT_EQ(blockers, json(c.blockers));
      } else {  // an archive that is not the handoff's
        ASSERT_EQ(blockers.size(), 1u) << blockers.dump();
        EXPECT_NE(blockers[0].get<std::string>().find(") does not match the handoff"), std::string::npos);
        // Even with a mismatched archive, the report still carries the graph root's required
        // bytes.
        EXPECT_EQ(reply["data"]["facts"]["space"]["graph_root"]["required_bytes"], 67108864);
      }
      EXPECT_EQ(reply["data"]["compatible"], false);
    }
    // Nothing claimed or written on the destination.
    EXPECT_EQ(destination_->sim().container(name_of(u)), std::nullopt);
    // The counter was already advanced in the request above, so n - 1 names this case's operation
    // id.
    EXPECT_EQ(fs::exists(destination_->state_dir() / "migrations" / ("tamper-" + std::to_string(n - 1))), false);
  }
}

TEST_F(Handoff, AHandoffThatKeepsGrowingIsRefusedWithoutWaitingForIt) {
  const std::string u = universe(1);
  const std::string id = handed_over(u);
  const fs::path handoff = inbox(id) / "handoff.json";
  std::atomic<bool> writing{true};
  // The writer appends 4096-byte chunks until it is stopped, so the handoff keeps growing past any
  // limit while the daemon reads it.
  std::thread writer([&] {
    std::ofstream out(handoff, std::ios::binary | std::ios::app);
    const std::string chunk(4096, ' ');
    while (writing) out.write(chunk.data(), chunk.size()).flush();
  });
  json reply = destination_->request(preflight_request(u, id, "growing"));
  // The writer is stopped and joined only after the reply arrives, so the daemon answered while
  // the file was still growing.
  writing = false;
  writer.join();
  EXPECT_EQ(reply["ok"], false) << reply.dump();
  // Whatever length it had when it was read, it is refused as unusable.
  EXPECT_EQ(reply.value("error", "").rfind("The inbox handoff is unusable: " + handoff.string(), 0), 0u)
      << reply.dump();
  EXPECT_EQ(destination_->sim().container(name_of(u)), std::nullopt);
}

// The space floor is checked at its edges. Available space of required + floor leaves exactly
// floor and passes; one byte less leaves floor - 1 and is blocked. Exactly required leaves 0.
// Anything below required fails the plain requirement, with a shorter message.
TEST_F(Handoff, AGraphRootTheRestoreWouldLeaveBelowTheFloorIsBlocked) {
  const std::string u = universe(1);
  const std::string id = handed_over(u);
  // The required size comes from a first preflight under the simulation's default df figures.
  const std::uint64_t required =
      ok(*destination_, preflight_request(u, id, "size"))["facts"]["space"]["graph_root"]["required_bytes"];
  const std::uint64_t floor = 1073741824;
  const std::string root = "/var/lib/containers/storage";
  struct Case {
    std::uint64_t available;
    std::vector<std::string> blockers;
  } cases[] = {
      {required + floor, {}},
      {required + floor - 1,
       {std::to_string(required + floor - 1) + " bytes available under " + root + " leave " +
        std::to_string(floor - 1) + " after the " + std::to_string(required) +
        " the restore requires, below the 1073741824 byte floor a restore attempt may not cross"}},
      {required,
       {std::to_string(required) + " bytes available under " + root + " leave 0 after the " + std::to_string(required) +
        " the restore requires, below the 1073741824 byte floor a restore attempt may not cross"}},
      {required - 1,
       {std::to_string(required - 1) + " bytes available under " + root + ", " + std::to_string(required) +
        " required"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available);
    // The simulated df reports the case's available bytes, with a size twice that, so available
    // never exceeds size.
    destination_->sim().set_config("df",
                                   json::array({{{"path", root}, {"avail", c.available}, {"size", c.available * 2}}}));
    // Each preflight gets its own operation id, floor-0 to floor-3.
    json data = ok(*destination_, preflight_request(u, id, "floor-" + std::to_string(n++)));
    EXPECT_EQ(data["blockers"], json(c.blockers));
  }
}

TEST_F(Handoff, AuthorizationRefusalsChangeNothing) {
  const std::string u = universe(1);
  checkpointed(u);
  // Artifacts that no longer hash as recorded.
  const fs::path artifact = source_->state_dir() / "migrations" / ("ckpt-" + u.substr(32)) / "manifest.json";
  const std::string manifest = file_text(artifact);
  // One appended space is enough to change the manifest's hash while leaving it readable.
  write_text(artifact, manifest + " ");
  json reply = refused(*source_, authorize_request(u, "auth-1"));
  EXPECT_EQ(reply["error"],
            "The preserved archive or manifest no longer hashes to the recorded values; nothing was authorized");
  EXPECT_EQ(reply["details"]["artifacts"]["manifest_sha256_matches"], false);
  // The manifest's text and its mode are restored, so each later refusal has only its own cause.
  write_text(artifact, manifest);
  ::chmod(artifact.c_str(), 0600);
  // Another checkpoint named.
  json other = authorize_request(u, "auth-2");
  // The authorization is valid except for the checkpoint operation it names.
  other["checkpoint_operation_id"] = "ckpt-other";
  EXPECT_EQ(refused(*source_, other)["error"],
            "The reservation belongs to checkpoint operation ckpt-" + u.substr(32) + ", not ckpt-other");

  // The source started again behind the daemon's back: no longer the checkpoint.
  ASSERT_EQ(source_->run_in_host({"/usr/bin/podman", "--sim-control", "start", name_of(u)}).code, 0);
  EXPECT_EQ(refused(*source_, authorize_request(u, "auth-5"))["error"],
            "The source is not the reserved container in a checkpointed, stopped state; nothing was authorized");
  // Stopping the container again does not bring back the checkpointed state, so authorization is
  // still refused.
  ASSERT_EQ(source_->run_in_host({"/usr/bin/podman", "--sim-control", "stop", name_of(u)}).code, 0);
  EXPECT_EQ(refused(*source_, authorize_request(u, "auth-6"))["error"],
            "The source is not the reserved container in a checkpointed, stopped state; nothing was authorized");
  // None of the refusals may have written a handoff into the outbox.
  EXPECT_TRUE(!fs::exists(source_->state_dir() / "outbox") || fs::is_empty(source_->state_dir() / "outbox"));
}

TEST_F(Handoff, OnlyACheckpointedReservationIsAuthorizedAndOnlyOnce) {
  const std::string u = universe(1);
  checkpointed(u);
  // The first authorization succeeds; a second one finds the reservation moved on.
  ok(*source_, authorize_request(u, "auth-3"));
  EXPECT_EQ(refused(*source_, authorize_request(u, "auth-4"))["error"],
            "The reservation is in state transfer_authorized; only a checkpointed reservation can be authorized");

  // A checkpoint that failed leaves nothing to authorize.
  const std::string f = universe(2);
  // The fail variant makes the simulated checkpoint of this second universe fail.
  source_->sim().set_container_options(name_of(f), {{"process_image", "musl"}, {"checkpoint_variant", "fail"}});
  ok(*source_, create_request("create-f", f, "sha256:" + image_));
  ok(*source_, start_request("start-f", f, 0));
  // The checkpoint request is built by hand, filling in the container id, image and both host
  // UUIDs.
  json r = journaled("migration_checkpoint", "ckpt-" + f.substr(32), f);
  r["container_id"] = source_->sim().container(name_of(f)).value()["id"];
  r["image"] = "sha256:" + image_;
  r["source_host_uuid"] = source_uuid_;
  r["destination_host_uuid"] = destination_uuid_;
  EXPECT_EQ(refused(*source_, r)["error"],
            "Checkpoint failed; the source was not restarted and diagnostics are preserved");
  // A failed checkpoint leaves the reservation in checkpoint_failed, which authorization refuses.
  EXPECT_EQ(refused(*source_, authorize_request(f, "auth-f"))["error"],
            "The reservation is in state checkpoint_failed; only a checkpointed reservation can be authorized");
}

}  // namespace
}  // namespace zandrel::integration
