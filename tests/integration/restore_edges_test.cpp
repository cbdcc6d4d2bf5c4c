// The restore and its abort at their edges, through the real daemons on two
// simulated hosts: a restore that overruns its graph-root budget is frozen
// and stopped (nothing ended) and then aborted with a reclaim; the inbox
// changed by the transport while the restore copies it; a restore whose
// command cannot start records not_restored; processes that name the
// container from outside its cgroups refuse the abort plainly; an abort
// interrupted after its removal proves the removed container's cgroups gone
// before it closes.
#include "common/sqlite.h"
#include "host/sha256.h"
#include "shared_names.h"
#include "two_hosts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace zandrel::integration {
namespace {

using namespace std::chrono_literals;

// kGiB is 2^30 bytes, so the df figures below describe an 8 GiB free graph root out of 16 GiB.
constexpr std::uint64_t kGiB = 1073741824;

// Adds to the two-host RestoreHosts fixture a count of restore claims read straight from the
// destination's state database.
class RestoreEdges : public RestoreHosts {
 protected:
  // How many claims the destination holds.
  int claims() {
    // Opens the daemon's SQLite file directly, beside the running daemon, because claims are not
    // reported by any request here.
    auto db = db::Connection::open((destination_->state_dir() / "state.sqlite").string());
    EXPECT_TRUE(db.ok());
    auto count = db::query_text(*db, "SELECT CAST(COUNT(*) AS TEXT) FROM migration_restore_claims");
    // Yields -1 when the query fails or returns no value, so EXPECT_EQ(claims(), 0) fails visibly
    // instead of passing on an unreadable database.
    return count.ok() && *count ? std::stoi(**count) : -1;
  }
};

TEST_F(RestoreEdges, ARestoreOverrunningItsBudgetIsFrozenNotEndedAndThenReclaimed) {
  const std::string u = universe(1);
  const std::string id = handed_over(u);
  // The restore consumes 3 GiB over 6 s, so the watch sees consumption climb while the command is
  // still running and stops it there.
  destination_->sim().set_config("df", json::array({{{"path", kGraphRoot}, {"avail", 8 * kGiB}, {"size", 16 * kGiB}}}));
  destination_->sim().set_container_options(name_of(u),
                                            {{"restore_duration_ms", 6000}, {"restore_consumes_bytes", 3 * kGiB}});
  // refused returns the error reply; the restore must fail verification rather than succeed or
  // hang.
  json failed = refused(*destination_, restore_request(u, id, "rst-1"));
  ASSERT_TRUE(failed.contains("details")) << failed.dump();
  const json& details = failed["details"];
  // rfind at position 0 only tests a prefix, since the rest of the message carries the watch's
  // reason.
  EXPECT_EQ(failed["error"].get<std::string>().rfind("The restore could not be verified: ", 0), 0u) << failed.dump();
  const json& prevention = details["prevention"];
  EXPECT_EQ(prevention["watched"], true);
  // prevention records what the watch did when it stopped the attempt; the *_now fields in details
  // re-read the state afterwards.
  EXPECT_EQ(prevention["container_cgroup_frozen"], true) << prevention.dump();
  EXPECT_EQ(prevention["transient_scope_stopped"], true);
  EXPECT_EQ(prevention["stopped"], true);
  EXPECT_NE(prevention["reason"], nullptr);
  EXPECT_EQ(details["container_cgroup_frozen_now"], true);
  EXPECT_EQ(details["restore_scope_finished"], true);
  // Frozen, not ended: every process of the attempt is still there.
  const std::string cid = restored_id(u);
  // The processes are taken from the cgroups, not from Podman, so the assertion below proves they
  // were frozen rather than killed.
  const std::vector<int> frozen = cgroup_pids(cid, false);
  ASSERT_FALSE(frozen.empty());
  for (int pid : frozen) EXPECT_TRUE(process_running(pid)) << pid;
  // runtime_processes counts both cgroups that cgroup_pids reads for this container.
  EXPECT_EQ(details["runtime_processes"]["count"], frozen.size() + cgroup_pids(cid, true).size());

  // The last argument asks for a reclaim, which reports the graph-root space regained.
  json aborted = ok(*destination_, abort_request(u, id, "abt-1", true));
  EXPECT_EQ(aborted["action"], "removed_restore_leftover");
  EXPECT_EQ(aborted["reclaim"]["complete"], true) << aborted["reclaim"].dump();
  // Only the abort ends the processes the watch left frozen.
  for (int pid : frozen) EXPECT_FALSE(process_running(pid)) << pid;
  const json& space = aborted["graph_root"];
  EXPECT_EQ(space["known"], true);
  // Recovered bytes must be exactly after minus before: for example, 5 GiB available before and 8
  // GiB after gives 3 GiB.
  EXPECT_EQ(space["recovered_bytes"].get<std::int64_t>(),
            space["available_bytes_after"].get<std::int64_t>() - space["available_bytes_before"].get<std::int64_t>());
}

TEST_F(RestoreEdges, TheInboxChangedWhileItIsCopiedIsNeverClaimed) {
  const std::string u = universe(2);
  const std::string id = handed_over(u);
  const fs::path dir = inbox(id);
  // The handoff's original bytes are kept so that each case starts from an unchanged inbox.
  const std::string archive = file_text(dir / "checkpoint.tar.zst"), manifest = file_text(dir / "manifest.json");
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string error;
  } cases[] = {
      {"manifest rewritten", [&] { write_text(dir / "manifest.json", manifest + " "); },
       "The manifest changed in the inbox while it was copied (sha256 " + host::sha256_bytes(manifest + " ").value() +
           "); nothing was claimed or restored"},
      {"archive replaced by a FIFO",
       [&] {
         // A FIFO would leave a plain read waiting for a writer; the expected refusal names its
         // file type instead.
         fs::remove(dir / "checkpoint.tar.zst");
         ASSERT_EQ(::mkfifo((dir / "checkpoint.tar.zst").c_str(), 0600), 0);
       },
       (dir / "checkpoint.tar.zst").string() + " is not a regular file"},
      {"archive replaced by a link to the same bytes",
       [&] {
         // Identical bytes behind a symlink would pass a content check, so this refusal rests on
         // the file type alone.
         write_text(dir / "elsewhere", archive);
         fs::remove(dir / "checkpoint.tar.zst");
         fs::create_symlink(dir / "elsewhere", dir / "checkpoint.tar.zst");
       },
       (dir / "checkpoint.tar.zst").string() + " is not a regular file"},
  };
  // n makes each case's signal names and operation ID distinct, so a signal file left over from an
  // earlier case cannot release a later hook.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The change comes after the assessment hashed the inbox, while the
    // daemon asks Podman for its graph root.
    const std::string assessing = "assessing-" + std::to_string(n), go = "go-" + std::to_string(n);
    destination_->sim().add_hook(Hook("podman", kGraphRootArgs).touch(assessing).wait(go).run());
    json reply;
    // The request runs on its own thread because the daemon blocks inside the hook until go is
    // signalled.
    std::thread request([&] { reply = destination_->request(restore_request(u, id, "rst-" + std::to_string(n))); });
    ASSERT_TRUE(destination_->sim().wait_signal(assessing, 30s));
    c.change();
    destination_->sim().signal(go);
    request.join();
    // Hooks are cleared so that the next case, and the final restore, query the graph root
    // unhindered.
    destination_->sim().clear_hooks();
    EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
    EXPECT_EQ(reply["error"], c.error) << reply.dump();
    // Zero claims and zero restore calls show that the refusal came before anything was claimed.
    EXPECT_EQ(claims(), 0);
    EXPECT_EQ(destination_->sim().count_calls({"container", "restore"}), 0u);
    // elsewhere exists only after the symlink case; fs::remove returns false for a missing path
    // rather than throwing.
    for (const char* name : {"checkpoint.tar.zst", "manifest.json", "elsewhere"}) fs::remove(dir / name);
    write_text(dir / "checkpoint.tar.zst", archive);
    write_text(dir / "manifest.json", manifest);
    ++n;
  }
  // The inbox as the handoff describes it restores.
  ok(*destination_, restore_request(u, id, "rst-ok"));
}

TEST_F(RestoreEdges, ARestoreCommandThatCannotStartRecordsNotRestored) {
  const std::string u = universe(3);
  const std::string id = handed_over(u);
  // The watch's first sample, after the preflight's two, cannot be taken.
  destination_->sim().add_hook(Hook("df", {}).nth(3).exit(1, "", "df: stale file handle\n"));
  // The failing df sample comes before the restore command is launched, so the attempt ends as
  // not_restored.
  json failed = refused(*destination_, restore_request(u, id, "rst-3"));
  EXPECT_EQ(failed["error"],
            "The restore command could not be started; this host recorded not_restored and wrote the outcome");
  EXPECT_EQ(failed["details"]["reason"].get<std::string>().rfind("the restore command could not be started: ", 0), 0u);
  EXPECT_EQ(destination_->sim().count_calls({"container", "restore"}), 0u);
  const json outcome = outcome_document(id);
  EXPECT_EQ(outcome["result"], "not_restored");
  EXPECT_EQ(outcome["destination_operation_id"], "rst-3");
  // With not_restored already recorded, an abort without reclaim has nothing left to remove.
  EXPECT_EQ(ok(*destination_, abort_request(u, id, "abt-3", false))["action"], "none_already_not_restored");
  // The source regains its universe from that outcome.
  EXPECT_EQ(completed_on_source(u, id, "cmp-3")["reservation"]["state"], "checkpointed");
}

TEST_F(RestoreEdges, ProcessesNamingTheContainerOutsideItsCgroupsRefuseTheAbortPlainly) {
  const std::string u = universe(4);
  const std::string id = handed_over(u);
  // Leaves a failed restore's container behind for the abort to face.
  failed_restore(u, id, "rst-4", "fail");
  const std::string cid = restored_id(u);
  // The inner shell carries the container ID in its command line but runs from the host, outside
  // the container's cgroups. The outer shell prints its PID and, with output redirected, returns
  // at once.
  Host::Run straggler =
      destination_->run_in_host({"/bin/sh", "-c", "/bin/sh -c 'sleep 600; : " + cid + "' >/dev/null 2>&1 & echo $!"});
  ASSERT_EQ(straggler.code, 0);
  const int pid = std::stoi(straggler.out);
  // The refusal must be the same with and without reclaim.
  for (bool reclaim : {false, true}) {
    SCOPED_TRACE(reclaim);
    json refusal = refused(*destination_, abort_request(u, id, reclaim ? "abt-4r" : "abt-4", reclaim));
    EXPECT_EQ(refusal["error"],
              "Processes naming this container run outside its cgroups, so this host cannot prove they belong to the "
              "failed restore; nothing was removed or signalled");
    EXPECT_EQ(refusal["details"]["detail"]["runtime_processes"]["source"], "cmdline_fallback");
    // No effect_state means the abort acted on nothing.
    EXPECT_FALSE(refusal["details"].contains("effect_state"));
    EXPECT_TRUE(process_running(pid));
  }
  ::kill(pid, SIGKILL);
  // Once the straggler is gone, the same leftover is removed normally.
  EXPECT_EQ(ok(*destination_, abort_request(u, id, "abt-4b", false))["action"], "removed_restore_leftover");
}

TEST_F(RestoreEdges, AnAbortInterruptedAfterItsRemovalProvesTheCgroupsGoneOnRetry) {
  const std::string u = universe(5);
  const std::string id = handed_over(u);
  failed_restore(u, id, "rst-5", "fail");
  const std::string cid = restored_id(u);
  // podman rm completes and then the daemon is killed, so the removal happened but the abort's
  // reply is lost.
  destination_->sim().add_hook(Hook("podman", {"rm"}).run().kill_daemon());
  json lost = destination_->request(abort_request(u, id, "abt-5", false));
  // fixture_error marks a request whose daemon died before answering.
  EXPECT_TRUE(lost.contains("fixture_error")) << lost.dump();
  destination_->wait_exit();
  destination_->sim().clear_hooks();
  ASSERT_TRUE(destination_->start()) << destination_->stderr_text();
  EXPECT_EQ(destination_->sim().container(name_of(u)), std::nullopt);

  // The retry reuses operation ID abt-5, the ID of the interrupted abort.
  json retried = ok(*destination_, abort_request(u, id, "abt-5", false));
  // Although nothing was left to remove, the reply still names the removed container and proves
  // its cgroups absent before the abort closes as not_restored.
  EXPECT_EQ(retried["action"], "none_absent");
  EXPECT_EQ(retried["removed_container_id"], cid);
  EXPECT_EQ(retried["runtime_processes"]["container_id"], cid);
  EXPECT_EQ(retried["container_cgroups_absent"], true);
  EXPECT_EQ(outcome_document(id)["result"], "not_restored");
}

}  // namespace
}  // namespace zandrel::integration
