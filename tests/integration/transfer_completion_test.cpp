// The source's end of a transfer through the real daemon: a universe
// checkpointed and authorized on a simulated host, the destination's outcome
// document put into the inbox as a transport would carry it, then completion
// and the retirement of the source container. Every outcome that does not
// bind to the handoff, and every unusable inbox file, is refused without a
// state change; a completion committed before a failure finishes on retry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/sqlite.h"
#include "fixture/host.h"
#include "host/sha256.h"
#include "lifecycle_support.h"
#include "transfer_support.h"
#include "two_hosts.h"

namespace zandrel::integration {
namespace {

// Adds nothing to TransferSource; every case below uses its setup and helpers as they stand.
class TransferCompletion : public TransferSource {};

TEST_F(TransferCompletion, ARestoredOutcomeTransfersTheSourceAndRetirementRemovesItsContainer) {
  const std::string u = universe(1);
  // authorized(u) yields the authorization reply whose authorization_id and handoff_sha256 the
  // outcome must name.
  const json authorization = authorized(u);
  const std::string id = authorization["authorization_id"];
  const std::string container = source_->sim().container(name_of(u)).value()["id"];
  // deliver puts the outcome document into this authorization's inbox and returns the text
  // written. Its SHA-256 is what completion must report as outcome_sha256.
  const std::string text = deliver(id, outcome_for(u, authorization, "restored"));
  const std::string digest = host::sha256_bytes(text).value();

  // source_observed is checked on its own and then erased, so the rest of the reply is compared as
  // one whole object: any added or missing key fails.
  json done = ok(complete("complete-1", u, id));
  EXPECT_EQ(done["source_observed"]["container_id"], container);
  EXPECT_EQ(done["source_observed"]["running"], false);
  done.erase("source_observed");
  EXPECT_EQ(done, json({{"status", "verified"},
                        {"operation", "migration_complete_transfer"},
                        {"universe_uuid", u},
                        {"authorization_id", id},
                        {"handoff_sha256", authorization["handoff_sha256"]},
                        {"outcome_sha256", digest},
                        {"destination_host_uuid", kNamedDestination},
                        {"destination_result", "restored"},
                        {"restored_container_id", kDestinationRestoredId},
                        {"destination_operation_id", "restore-1"},
                        {"container_id", container},
                        {"reservation", {{"state", "transferred"}}},
                        {"authorization", {{"state", "completed_restored"}}},
                        {"resumed_after_interruption", false},
                        {"note",
                         "the source is transferred: it stays reserved and refuses generic operations; "
                         "migration_retire_source removes its stopped container"}}));
  // The authorization row keeps the full outcome text next to its digest and the operation that
  // completed it.
  const json recorded = records(u, id);
  EXPECT_EQ(recorded["authorization"], json({{"state", "completed_restored"},
                                             {"outcome", text},
                                             {"outcome_sha256", digest},
                                             {"completed_by_operation", "complete-1"}}));
  const json& detail = recorded["reservation"]["detail"];
  EXPECT_EQ(recorded["reservation"]["state"], "transferred");
  EXPECT_EQ(detail["authorization_id"], id);
  EXPECT_EQ(detail["outcome_sha256"], digest);
  EXPECT_EQ(detail["restored_container_id"], kDestinationRestoredId);
  EXPECT_EQ(detail["destination_operation_id"], "restore-1");
  EXPECT_TRUE(detail["transferred_at"].is_number_unsigned()) << detail.dump();
  // The evidence copy is the inbox's bytes, private.
  EXPECT_EQ(file_text(evidence_copy(u, id)), text);
  // The evidence copy must be private: 0600 once the file-type bits are masked off.
  struct stat st {};
  ASSERT_EQ(::stat(evidence_copy(u, id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The same operation again is the journal's replay; another one is refused.
  json replay = ok(complete("complete-1", u, id));
  // Reusing complete-1 returns the journaled success with replayed true. complete-2 is a new
  // operation and is refused because the authorization already completed.
  EXPECT_EQ(replay["replayed"], true);
  EXPECT_EQ(replay["current_reservation"]["state"], "transferred");
  EXPECT_EQ(refused(complete("complete-2", u, id))["error"],
            "Authorization " + id +
                " was already completed by operation complete-1 (state completed_restored); "
                "nothing was changed");

  // Retirement removes the stopped, checkpointed source and its files.
  const std::string static_dir = json::parse(world({"container", "inspect", name_of(u)}).out)[0]["StaticDir"];
  auto in_host_directory = [&](const std::string& path) {
    return source_->run_in_host({"/usr/bin/test", "-d", path}).code == 0;
  };
  // StaticDir comes from podman inspect in the host. It must exist before retirement and be gone
  // afterwards, so the container's files went with it.
  ASSERT_TRUE(in_host_directory(static_dir)) << static_dir;
  const std::string note =
      "the transferred reservation stays: it refuses generic operations, and create with this universe UUID, on this "
      "host; only a verified restore of a later handoff brings the universe back";
  // The checkpoint's evidence directory under migrations, named by the checkpoint operation, is
  // reported as kept.
  const std::string evidence = (source_->state_dir() / "migrations" / checkpoint_of(u)).string();
  json retired = ok(retire("retire-1", u, id));
  EXPECT_EQ(retired, json({{"status", "verified"},
                           {"operation", "migration_retire_source"},
                           {"universe_uuid", u},
                           {"authorization_id", id},
                           {"action", "removed"},
                           {"container_id", container},
                           {"kept_checkpoint_files_removed", true},
                           {"evidence_directory", evidence},
                           {"evidence_directory_kept", true},
                           {"reservation", {{"state", "transferred"}}},
                           {"note", note}}));
  EXPECT_EQ(source_->sim().container(name_of(u)), std::nullopt);
  EXPECT_FALSE(in_host_directory(static_dir));
  // Exactly one rm call names the reserved container ID.
  EXPECT_EQ(source_->sim().count_calls({"rm", container}), 1u);
  const json first = records(u, id)["reservation"]["detail"];
  EXPECT_EQ(first["retired_by_operation"], "retire-1");
  EXPECT_EQ(first["retired_container_id"], container);

  // A second retirement finds nothing to remove and keeps the first record.
  json again = ok(retire("retire-2", u, id));
  // retire-2 is a new operation. With the container gone it reports none_already_absent and null
  // for kept files, and it leaves the detail written by retire-1 and the evidence copy as they
  // were.
  EXPECT_EQ(again["action"], "none_already_absent");
  EXPECT_EQ(again["kept_checkpoint_files_removed"], nullptr);
  EXPECT_EQ(records(u, id)["reservation"]["detail"], first);
  EXPECT_EQ(file_text(evidence_copy(u, id)), text);

  // The universe stays away from this host.
  const std::string reserved =
      "Universe " + u + " is reserved by migration operation " + checkpoint_of(u) + " (state transferred); ";
  // Start, delete and create all share this prefix, followed by their own clause. The container
  // must still be absent after the refused create.
  EXPECT_EQ(refused(start_request("start-again", u))["error"],
            reserved + "start is refused while the reservation exists");
  EXPECT_EQ(refused(delete_request("delete-again", u))["error"],
            reserved + "delete is refused while the reservation exists");
  EXPECT_EQ(refused(create_request("create-again", u, "sha256:" + image_))["error"],
            reserved + "create is refused while the reservation exists");
  EXPECT_EQ(source_->sim().container(name_of(u)), std::nullopt);
}

TEST_F(TransferCompletion, ANotRestoredOutcomeEndsTheAuthorizationAndTheCheckpointCanBeAuthorizedAgain) {
  const std::string u = universe(1);
  const json authorization = authorized(u);
  const std::string id = authorization["authorization_id"];
  // The not_restored outcome names its own destination operation, abort-1, and no restored
  // container.
  const std::string text = deliver(id, outcome_for(u, authorization, "not_restored"));
  const std::string digest = host::sha256_bytes(text).value();

  json done = ok(complete("complete-1", u, id));
  EXPECT_EQ(done["destination_result"], "not_restored");
  EXPECT_EQ(done["restored_container_id"], nullptr);
  EXPECT_EQ(done["destination_operation_id"], "abort-1");
  // The reservation goes back to checkpointed. Its detail drops authorization_id and records the
  // ended authorization and its outcome digest, while the evidence copy is still written.
  EXPECT_EQ(done["reservation"], json({{"state", "checkpointed"}}));
  EXPECT_EQ(done["authorization"], json({{"state", "ended_not_restored"}}));
  EXPECT_EQ(done["note"],
            "the authorization ended without a restore: the reservation is checkpointed again and may be authorized "
            "again to its recorded destination; no release exists in this version");
  const json recorded = records(u, id);
  EXPECT_EQ(recorded["authorization"]["state"], "ended_not_restored");
  EXPECT_EQ(recorded["authorization"]["outcome"], text);
  const json& detail = recorded["reservation"]["detail"];
  EXPECT_EQ(detail["authorization_id"], nullptr);
  EXPECT_EQ(detail["ended_authorization_id"], id);
  EXPECT_EQ(detail["ended_outcome_sha256"], digest);
  EXPECT_EQ(file_text(evidence_copy(u, id)), text);
  // Retirement needs a transferred reservation, so with the state checkpointed nothing is removed
  // and the message names that state.
  EXPECT_EQ(refused(retire("retire-1", u, id))["error"],
            "Retirement requires a transferred reservation completed by authorization " + id +
                " (state checkpointed); nothing was removed");

  // The same checkpoint goes out again under a new authorization.
  json again = authorize(u, "auth-2");
  // A second authorization of the same checkpoint gets a new ID and moves the reservation to
  // transfer_authorized again.
  EXPECT_NE(again["authorization_id"], id);
  EXPECT_EQ(again["reservation"]["state"], "transfer_authorized");
}

TEST_F(TransferCompletion, AnOutcomeThatDoesNotBindOrCannotBeReadChangesNothing) {
  const std::string u = universe(1);
  const json authorization = authorized(u);
  const std::string id = authorization["authorization_id"];
  const std::string handoff = authorization["handoff_sha256"];
  const json good = outcome_for(u, authorization, "restored");
  // This is the inbox file every case tampers with, and the path the unusable prefix names.
  const fs::path path = inbox(id) / "outcome.json";
  const std::string unusable = "The outcome document is unusable: " + path.string();
  // with() builds a case that delivers a changed copy of the good outcome. change is captured by
  // value because the returned lambda runs after with() has returned; good and id live for the
  // whole test, so they are taken by reference.
  auto with = [&](std::function<void(json&)> change) {
    return [&, change] {
      json o = good;
      change(o);
      deliver(id, o);
    };
  };
  // replaced_by() keeps the inbox directory and clears whatever is at the outcome path, then lets
  // make() plant something else there.
  auto replaced_by = [&](std::function<void()> make) {
    return [&, make] {
      fs::create_directories(inbox(id));
      fs::remove_all(path);
      make();
    };
  };
  const std::string result_rule = "result must be restored with a restored container ID, or not_restored without one";
  // A non-empty error is matched as a prefix of the whole refusal. An empty one means the refusal
  // is the binding failure, and mismatches must equal the listed reasons in order. The 65537-byte
  // case pads the good outcome with spaces, which is still valid JSON but one byte past 65536. The
  // invalid-JSON case is checked only up to the parser's own message.
  struct Case {
    const char* what;
    std::function<void()> tamper;
    std::string error;                    // the whole refusal, or
    std::vector<std::string> mismatches;  // the binding's mismatches
  } cases[] = {
      {"another format, listed first",
       with([&](json& o) {
         // Two faults at once: both are listed, with the format one first.
         o["format"] = "zandrel-transfer-outcome/2";
         o["universe_uuid"] = universe(9);
       }),
       "",
       {"format \"zandrel-transfer-outcome/2\" is not zandrel-transfer-outcome/1",
        "the outcome names another universe"}},
      {"no format", with([](json& o) { o.erase("format"); }), "", {"format \"\" is not zandrel-transfer-outcome/1"}},
      {"another handoff",
       with([](json& o) { o["handoff_sha256"] = std::string(64, 'a'); }),
       "",
       {"the outcome is bound to handoff \"" + std::string(64, 'a') + "\", not to this authorization's handoff " +
        handoff}},
      {"another authorization",
       with([&](json& o) { o["authorization_id"] = universe(8); }),
       "",
       {"the outcome names another authorization"}},
      {"another universe",
       with([&](json& o) { o["universe_uuid"] = universe(9); }),
       "",
       {"the outcome names another universe"}},
      {"another source host",
       with([&](json& o) { o["source_host_uuid"] = kNamedDestination; }),
       "",
       {"the outcome names another source host"}},
      {"another destination host",
       with([&](json& o) { o["destination_host_uuid"] = source_uuid_; }),
       "",
       {"the outcome comes from another destination host"}},
      {"a destination operation ID outside the token form",
       with([](json& o) { o["destination_operation_id"] = "restore_1"; }),
       "",
       {"the outcome lacks a valid destination operation ID"}},
      {"a destination operation ID of 81 characters",
       with([](json& o) { o["destination_operation_id"] = std::string(81, 'r'); }),
       "",
       {"the outcome lacks a valid destination operation ID"}},
      {"restored with an upper-case container ID",
       with([](json& o) { o["restored_container_id"] = std::string(64, 'B'); }),
       "",
       {result_rule}},
      {"restored without a container ID",
       with([](json& o) { o["restored_container_id"] = nullptr; }),
       "",
       {result_rule}},
      {"not_restored with a container ID", with([](json& o) { o["result"] = "not_restored"; }), "", {result_rule}},
      {"another result", with([](json& o) { o["result"] = "maybe"; }), "", {result_rule}},
      {"a symbolic link to a good outcome",
       replaced_by([&] {
         // A symbolic link to a good outcome elsewhere in the state is still refused as not a
         // regular file, so the link is not followed.
         const fs::path elsewhere = source_->state_dir() / "planted.json";
         std::ofstream(elsewhere) << good.dump(2) << "\n";
         fs::create_symlink(elsewhere, path);
       }),
       unusable + " is not a regular file; nothing was changed",
       {}},
      {"a FIFO",
       replaced_by([&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }),
       unusable + " is not a regular file; nothing was changed",
       {}},
      {"a directory",
       replaced_by([&] { fs::create_directory(path); }),
       unusable + " is not a regular file; nothing was changed",
       {}},
      {"65537 bytes",
       [&] { deliver(id, good.dump(2) + std::string(65537 - good.dump(2).size(), ' ')); },
       unusable + " exceeds 65536 bytes; nothing was changed",
       {}},
      {"invalid JSON", [&] { deliver(id, std::string("{\"format\": ")); }, unusable + " is not valid JSON: ", {}},
      {"not an object",
       [&] { deliver(id, std::string("[]\n")); },
       unusable + " is not a JSON object; nothing was changed",
       {}},
      {"no outcome",
       replaced_by([] {}),
       "No outcome document for this authorization in the inbox; the source stays reserved",
       {}},
  };
  // Every case starts from an issued authorization and a transfer_authorized reservation. Each
  // must leave the records equal to this snapshot and write no evidence copy.
  const json before = records(u, id);
  ASSERT_EQ(before["reservation"]["state"], "transfer_authorized");
  ASSERT_EQ(before["authorization"]["state"], "issued");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.tamper();
    // An ASSERT inside a tamper lambda only leaves that lambda. This check stops the test before
    // completing on a half-made case.
    if (HasFatalFailure()) return;
    // Each attempt gets its own operation ID, so none of them is answered as a replay of an
    // earlier request.
    json reply = refused(complete("tamper-" + std::to_string(n++), u, id));
    if (!c.error.empty()) {
      // value() yields "" when the reply has no error, so a missing error fails the prefix check
      // rather than throwing.
      EXPECT_EQ(reply.value("error", "").rfind(c.error, 0), 0u) << reply.dump();
    } else {
      EXPECT_EQ(reply["error"], "The outcome does not bind to this authorization; nothing was changed");
      EXPECT_EQ(reply["details"]["mismatches"], json(c.mismatches));
      // The reported digest is that of the inbox bytes as they stand for this case.
      EXPECT_EQ(reply["details"]["outcome_sha256"], host::sha256_bytes(file_text(path)).value());
      EXPECT_EQ(reply["details"]["authorization"]["state"], "issued");
    }
    EXPECT_EQ(records(u, id), before);
    EXPECT_FALSE(fs::exists(evidence_copy(u, id)));
  }
  // No outcome at all: not even the inbox directory.
  fs::remove_all(inbox(id));
  EXPECT_EQ(refused(complete("tamper-none", u, id))["details"], json({{"authorization_id", id}}));

  // The outcome the destination wrote still completes.
  deliver(id, good);
  EXPECT_EQ(ok(complete("complete-1", u, id))["authorization"]["state"], "completed_restored");
}

TEST_F(TransferCompletion, ASourceThatRunsAgainBlocksCompletionAndARemovedOneDoesNot) {
  const std::string u = universe(1);
  const json authorization = authorized(u);
  const std::string id = authorization["authorization_id"];
  const std::string container = source_->sim().container(name_of(u)).value()["id"];
  deliver(id, outcome_for(u, authorization, "restored"));
  const json before = records(u, id);

  // Started behind the daemon's back.
  ASSERT_EQ(world({"start", name_of(u)}).code, 0);
  // Completion observes the source container. While it runs, completion is refused, the
  // reservation stays transfer_authorized and the records stay unchanged.
  json reply = refused(complete("complete-1", u, id));
  EXPECT_EQ(reply["error"],
            "The source container is running or has been replaced: an activity this protocol did not authorize; "
            "completion is refused and the source stays reserved");
  EXPECT_EQ(reply["details"]["observed"]["running"], true);
  EXPECT_EQ(reply["details"]["reservation"]["state"], "transfer_authorized");
  EXPECT_EQ(records(u, id), before);

  // Removed outside the daemon: the destination's restore is all that is left.
  ASSERT_EQ(world({"stop", "--time", "0", name_of(u)}).code, 0);
  ASSERT_EQ(world({"rm", name_of(u)}).code, 0);
  // With no container left to observe, source_observed is null and container_id still comes from
  // the reservation.
  json done = ok(complete("complete-2", u, id));
  EXPECT_EQ(done["source_observed"], nullptr);
  EXPECT_EQ(done["container_id"], container);
  EXPECT_EQ(done["reservation"]["state"], "transferred");

  json retired = ok(retire("retire-1", u, id));
  EXPECT_EQ(retired["action"], "none_already_absent");
  EXPECT_EQ(retired["kept_checkpoint_files_removed"], nullptr);
  EXPECT_EQ(retired["evidence_directory_kept"], true);
  // No rm is counted: retirement finds the container already absent and still records retire-1 in
  // the detail.
  EXPECT_EQ(source_->sim().count_calls({"rm"}), 0u);
  EXPECT_EQ(records(u, id)["reservation"]["detail"]["retired_by_operation"], "retire-1");
}

TEST_F(TransferCompletion, RetirementRemovesOnlyTheStoppedCheckpointedSource) {
  const std::string u = universe(1);
  const json authorization = authorized(u);
  const std::string id = authorization["authorization_id"];
  deliver(id, outcome_for(u, authorization, "restored"));
  ok(complete("complete-1", u, id));
  const json before = records(u, id);

  // Another authorization's retirement, and a universe without a reservation.
  EXPECT_EQ(refused(retire("retire-0", u, universe(8)))["error"],
            "Retirement requires a transferred reservation completed by authorization " + universe(8) +
                " (state transferred); nothing was removed");
  // Retiring under another authorization ID is refused with that ID and the current state,
  // transferred. A universe with no reservation is refused with empty details.
  json none = refused(retire("retire-none", universe(7), id));
  EXPECT_EQ(none["error"], "The universe has no migration reservation on this host");
  EXPECT_EQ(none["details"], json::object());

  // The reserved container under another name.
  const std::string elsewhere = "\"kept-" + u.substr(32) + "\"";
  // The last four characters of the universe UUID make the other name. sim-set takes the value as
  // JSON, hence the quotes, and the name is restored before the next step.
  ASSERT_EQ(world({"sim-set", name_of(u), "name", elsewhere}).code, 0);
  json reply = refused(retire("retire-1", u, id));
  EXPECT_EQ(reply["error"], "The reserved source container exists under another name; nothing was removed");
  EXPECT_EQ(reply["details"]["reservation"]["state"], "transferred");
  ASSERT_EQ(world({"sim-set", "kept-" + u.substr(32), "name", "\"" + name_of(u) + "\""}).code, 0);

  // Run again after the checkpoint: running, then stopped but no longer checkpointed.
  ASSERT_EQ(world({"start", name_of(u)}).code, 0);
  // The container is started again after the checkpoint. Retirement is refused while it runs, and
  // refused again once it is stopped, because checkpointed is then null.
  const std::string ran =
      "The source is running or no longer in its checkpointed state (it may have run after the checkpoint); nothing "
      "was removed";
  reply = refused(retire("retire-2", u, id));
  EXPECT_EQ(reply["error"], ran);
  EXPECT_EQ(reply["details"]["observed"]["running"], true);
  ASSERT_EQ(world({"stop", "--time", "0", name_of(u)}).code, 0);
  reply = refused(retire("retire-3", u, id));
  EXPECT_EQ(reply["error"], ran);
  EXPECT_EQ(reply["details"]["checkpointed"], nullptr);

  // None of the refusals removed anything or changed the records.
  EXPECT_EQ(source_->sim().count_calls({"rm"}), 0u);
  EXPECT_TRUE(source_->sim().container(name_of(u)).has_value());
  EXPECT_EQ(records(u, id), before);
}

TEST_F(TransferCompletion, RetirementNeverRemovesAnotherContainerUnderTheUniverseName) {
  const std::string u = universe(1);
  const json authorization = authorized(u);
  const std::string id = authorization["authorization_id"];
  deliver(id, outcome_for(u, authorization, "restored"));
  ok(complete("complete-1", u, id));
  const std::string reserved = source_->sim().container(name_of(u)).value()["id"];
  // The reserved container went under another name, and another container
  // labelled for the universe took the universe's.
  const std::string kept = "kept-" + u.substr(32);
  // The reserved container is renamed, and a new container labelled for the same universe and
  // running a long sleep takes the universe name.
  ASSERT_EQ(world({"sim-set", name_of(u), "name", "\"" + kept + "\""}).code, 0);
  ASSERT_EQ(world({"create", "--name", name_of(u), "--label", "io.zandrel.universe=" + u, "sha256:" + image_,
                   "/bin/sleep", "1000000"})
                .code,
            0);
  const std::string other = source_->sim().container(name_of(u)).value()["id"];
  ASSERT_NE(other, reserved);
  const json before = records(u, id);
  // Calls are cleared so the rm count below covers only the retirement attempt.
  source_->sim().clear_calls();

  // Retirement compares the container under the universe name with the reserved ID and refuses.
  // Both containers stay where they are.
  json reply = refused(retire("retire-1", u, id));
  EXPECT_EQ(reply["error"], "The container under the universe name is not the reserved source; nothing was removed");
  EXPECT_EQ(reply["details"]["observed"]["container_id"], other);
  EXPECT_EQ(reply["details"]["reservation"]["container_id"], reserved);
  EXPECT_EQ(source_->sim().count_calls({"rm"}), 0u);
  EXPECT_EQ(source_->sim().container(name_of(u)).value()["id"], other);
  EXPECT_EQ(source_->sim().container(kept).value()["id"], reserved);
  EXPECT_EQ(records(u, id), before);
}

TEST_F(TransferCompletion, ARetryOfARetirementInterruptedAfterTheRemovalAnswersAsTheRemoval) {
  const std::string u = universe(1);
  const json authorization = authorized(u);
  const std::string id = authorization["authorization_id"];
  deliver(id, outcome_for(u, authorization, "restored"));
  ok(complete("complete-1", u, id));
  const std::string reserved = source_->sim().container(name_of(u)).value()["id"];

  // The daemon dies right after Podman removed the container, before it
  // could record anything more.
  source_->sim().add_hook(Hook("podman", {"rm"}).run().kill_daemon());
  // run() lets podman rm remove the container, then kill_daemon ends the daemon. The request
  // therefore gets no reply, and the fixture reports fixture_error.
  EXPECT_TRUE(source_->request(retire("retire-1", u, id)).contains("fixture_error"));
  // Hooks are cleared before the restart so later podman calls run unhooked. Calls are cleared
  // after it so the retry's count starts at zero.
  source_->sim().clear_hooks();
  source_->wait_exit();
  ASSERT_TRUE(source_->start()) << source_->stderr_text();
  ASSERT_EQ(source_->sim().container(name_of(u)), std::nullopt);
  source_->sim().clear_calls();

  // The same operation ID again finds the container gone and answers as the removal, with the
  // reserved ID. It issues no further rm and records retire-1 as the retirement.
  const json retried = ok(retire("retire-1", u, id));
  EXPECT_EQ(retried["action"], "removed");
  EXPECT_EQ(retried["container_id"], reserved);
  EXPECT_EQ(retried["kept_checkpoint_files_removed"], true);
  EXPECT_EQ(source_->sim().count_calls({"rm"}), 0u);
  const json detail = records(u, id)["reservation"]["detail"];
  EXPECT_EQ(detail["retired_by_operation"], "retire-1");
  EXPECT_EQ(detail["retired_container_id"], reserved);

  // Another retirement afterwards removed nothing, and says so.
  const json later = ok(retire("retire-2", u, id));
  // retire-2 afterwards is a separate operation and reports none_already_absent, leaving retire-1
  // in the detail.
  EXPECT_EQ(later["action"], "none_already_absent");
  EXPECT_EQ(later["kept_checkpoint_files_removed"], nullptr);
  EXPECT_EQ(records(u, id)["reservation"]["detail"]["retired_by_operation"], "retire-1");
}

TEST_F(TransferCompletion, ACompletionThatFailedAfterItsCommitWritesTheEvidenceCopyOnRetry) {
  const std::string u = universe(1);
  const json authorization = authorized(u);
  const std::string id = authorization["authorization_id"];
  const std::string text = deliver(id, outcome_for(u, authorization, "restored"));
  // The copy cannot be written: its partial name is taken by a directory.
  const fs::path partial = evidence_copy(u, id).replace_extension(".partial-write");
  fs::create_directory(partial);

  // The refusal begins with the recorded-but-not-kept message, while the records already show the
  // completion and the transferred reservation.
  json reply = refused(complete("complete-1", u, id));
  EXPECT_EQ(reply.value("error", "")
                .rfind("The completion is recorded, but the outcome could not be kept with the "
                       "checkpoint's evidence: ",
                       0),
            0u)
      << reply.dump();
  EXPECT_FALSE(fs::exists(evidence_copy(u, id)));
  const json committed = records(u, id);
  EXPECT_EQ(committed["authorization"]["state"], "completed_restored");
  EXPECT_EQ(committed["authorization"]["completed_by_operation"], "complete-1");
  EXPECT_EQ(committed["reservation"]["state"], "transferred");

  // The same operation again (the inbox no longer holds the outcome) finishes
  // from what was committed.
  fs::remove(partial);
  fs::remove_all(inbox(id));
  // With the partial directory and the inbox both gone, the retry can only take the outcome from
  // what was committed. The copy it writes must equal the delivered text, and the records must
  // stay as committed.
  json done = ok(complete("complete-1", u, id));
  EXPECT_EQ(done["resumed_after_interruption"], true);
  EXPECT_EQ(done["outcome_sha256"], host::sha256_bytes(text).value());
  EXPECT_EQ(done["restored_container_id"], kDestinationRestoredId);
  EXPECT_EQ(done["reservation"]["state"], "transferred");
  EXPECT_EQ(file_text(evidence_copy(u, id)), text);
  EXPECT_EQ(records(u, id), committed);
}

}  // namespace
}  // namespace zandrel::integration
