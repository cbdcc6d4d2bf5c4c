// Storage faults on the migration road, through the real daemons on two
// simulated hosts whose state directories sit on small filesystems of their
// own: the source's checkpoint and the destination's restore meet a full
// state directory, a full graph root or a database that can no longer be
// written, before the request or while its Podman command runs. Each answer
// is a clear error and never a success; the daemon keeps serving, its
// database stays sound with everything recorded before, no half-written file
// is left under a name the daemon or a peer trusts; and once the fault is
// gone the same request reaches the uninterrupted result, or, where a failed
// restore holds its claim, the recovery road (abort, a new authorization,
// restore) does.
#include "host/sha256.h"
#include "shared_names.h"
#include "storage_faults.h"
#include "two_hosts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zandrel::integration {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kStorageGiB = 1073741824;

enum class StorageFault { kStateFull, kDatabaseReadOnly, kGraphRootFull };
// Where the fault comes: before the request; while the daemon waits for its
// Podman command, just before the command acts or just after it acted; or
// as the runtime begins to restore, inside the command.
enum class FaultPoint { kBeforeRequest, kBeforeCommand, kAfterCommand, kAsRuntimeRestores };

void graph_root_avail(Host& host, std::uint64_t bytes) {
  host.sim().set_config("df", json::array({{{"path", kGraphRoot}, {"avail", bytes}, {"size", 16 * kStorageGiB}}}));
}

// A verified result, answered afresh or replayed from the journal.
json verified_result(const json& data) {
  return data.value("replayed", false) ? data.value("original_result", json()) : data;
}

// One fault on one host, from `apply` until `lift` (or the end of the case).
class FaultOn {
 public:
  FaultOn(Host& host, StorageFault kind) : host_(host), kind_(kind) {}
  ~FaultOn() { lift(); }
  FaultOn(const FaultOn&) = delete;
  FaultOn& operator=(const FaultOn&) = delete;

  void apply() {
    switch (kind_) {
      case StorageFault::kStateFull:
        filler_ = fill_filesystem(host_, host_.state_dir().string());
        break;
      case StorageFault::kDatabaseReadOnly:
        read_only_ = std::make_unique<ReadOnlyDatabase>(host_);
        EXPECT_EQ(read_only_->error, "");
        break;
      case StorageFault::kGraphRootFull:
        graph_root_avail(host_, 0);
        break;
    }
    applied_ = true;
  }
  void lift() {
    if (!applied_) return;
    applied_ = false;
    if (!filler_.empty()) {
      EXPECT_EQ(host_.run_in_host({"/bin/rm", "-f", filler_}).code, 0);
    }
    filler_.clear();
    read_only_.reset();
    if (kind_ == StorageFault::kGraphRootFull) graph_root_avail(host_, 8 * kStorageGiB);
  }

 private:
  Host& host_;
  StorageFault kind_;
  std::string filler_;
  std::unique_ptr<ReadOnlyDatabase> read_only_;
  bool applied_ = false;
};

struct StorageCase {
  const char* name;
  StorageFault fault;
  FaultPoint point;
  // The error names the fault with one of these texts.
  std::vector<std::string> causes;
  // The same request then fails for good (a failed restore holds its claim):
  // the recovery road takes over.
  bool recovery_road = false;
};

class StorageFaults : public RestoreHosts {
 protected:
  void SetUp() override {
    RestoreHosts::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Each daemon starts again on a small filesystem over its state
    // directory, which a test can run full.
    for (Host* host : {source_.get(), destination_.get()}) {
      host->kill();
      host->wait_exit();
      small_state_filesystem(*host, "128M", SmallFilesystem::kExt4);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(host->start()) << host->stderr_text();
    }
    source_uuid_ = source_->request({{"operation", "identity"}})["data"]["host_uuid"];
    destination_uuid_ = destination_->request({{"operation", "identity"}})["data"]["host_uuid"];
    graph_root_avail(*destination_, 8 * kStorageGiB);
  }

  // Every row of the host's database, as insert statements.
  static std::string rows(Host& host) {
    std::istringstream dump(state_sql(host, ".dump"));
    std::string out;
    for (std::string line; std::getline(dump, line);)
      if (line.rfind("INSERT INTO ", 0) == 0) out += line + "\n";
    return out;
  }

  // Sends `request` with the fault applied at `point`; the reply.
  json with_fault(Host& host, FaultOn& fault, FaultPoint point, const std::vector<std::string>& command,
                  const json& request, int n) {
    if (point == FaultPoint::kBeforeRequest) {
      fault.apply();
      return host.request(request);
    }
    const std::string paused = "paused-" + std::to_string(n), go = "go-" + std::to_string(n);
    if (point == FaultPoint::kAsRuntimeRestores) {
      host.sim().add_hook(Hook("kit-criu", {"restore"}).touch(paused).wait(go));
    } else {
      Hook hook("podman", command);
      hook.nth(1);
      if (point == FaultPoint::kAfterCommand) hook.run();
      host.sim().add_hook(hook.touch(paused).wait(go));
    }
    json reply;
    std::thread client([&] { reply = host.request(request); });
    EXPECT_TRUE(host.sim().wait_signal(paused, 60s));
    fault.apply();
    host.sim().signal(go);
    client.join();
    host.sim().clear_hooks();
    return reply;
  }

  // The answer while the fault lasted: a clear error that names it, from a
  // daemon that goes on serving.
  void expect_clear_error(Host& host, const json& reply, const StorageCase& c) {
    EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
    const std::string error = reply.value("error", "");
    bool named = false;
    for (const std::string& cause : c.causes) named = named || error.find(cause) != std::string::npos;
    EXPECT_TRUE(named) << reply.dump();
    std::cout << "[ fault ] " << c.name << ": " << error << "\n";
    EXPECT_TRUE(host.running()) << host.stderr_text();
  }

  // Once the fault is gone: a sound database holding every row it held
  // before, and a daemon that answers.
  void expect_sound(Host& host, const std::string& before, const std::string& op) {
    EXPECT_EQ(state_sql(host, "PRAGMA integrity_check"), "ok");
    std::cout << "[ journal ] " << op << ": "
              << state_sql(host, "SELECT status||' '||coalesce(result,'') FROM operations WHERE id='" + op + "'")
              << "\n";
    expect_lines_kept(before, rows(host));
    EXPECT_EQ(host.request({{"operation", "identity"}}).value("ok", false), true);
  }

  // The documents the daemon wrote under their final names are whole.
  static void expect_whole_documents(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename();
      if (name.size() > 5 && name.substr(name.size() - 5) == ".json") {
        EXPECT_FALSE(json::parse(file_text(entry.path()), nullptr, false).is_discarded()) << entry.path();
      }
    }
  }

  fs::path source_artifacts(const std::string& op) {
    return source_->seen_inside(source_->state_dir() / "migrations" / op);
  }
  fs::path destination_operation(const std::string& op) {
    return destination_->seen_inside(destination_->state_dir() / "migrations" / op);
  }
  fs::path destination_inbox(const std::string& id) {
    return destination_->seen_inside(destination_->state_dir() / "inbox" / id);
  }
  fs::path published_outcome(const std::string& id) {
    return destination_->seen_inside(destination_->state_dir() / "outbox" / id / "outcome.json");
  }

  // The copies of the handoff's files in the restore's operation directory
  // are, under their final names, the inbox's files.
  void expect_true_copies(const std::string& op, const std::string& id) {
    for (const char* file : {"checkpoint.tar.zst", "manifest.json", "handoff.json"}) {
      const fs::path copy = destination_operation(op) / file;
      if (fs::exists(copy)) {
        EXPECT_EQ(file_text(copy), file_text(destination_inbox(id) / file)) << file;
      }
    }
    expect_whole_documents(destination_operation(op));
  }

  // The universe restored on the destination from authorization `id` and
  // the transfer completed on the source: where an uninterrupted move ends.
  void expect_moved(const std::string& u, const std::string& id, const json& restored, const std::string& tag) {
    EXPECT_EQ(restored.value("status", ""), "verified") << restored.dump();
    EXPECT_EQ(restored["outcome"]["result"], "restored");
    EXPECT_EQ(restored["container_id"], restored_id(u));
    EXPECT_EQ(destination_->sim().container(name_of(u)).value()["status"], "running");
    auto published = host::sha256(published_outcome(id).string());
    EXPECT_EQ(published ? *published : std::string(), restored["outcome"]["sha256"]);
    completed_on_source(u, id, "cmp-" + tag);
    EXPECT_EQ(state_sql(*source_, "SELECT state FROM migration_reservations WHERE universe_uuid='" + u + "'"),
              "transferred");
  }
};

TEST_F(StorageFaults, TheSourceCheckpointSurvivesAFullStateDirectoryAndAReadOnlyDatabase) {
  const std::vector<std::string> checkpoint{"container", "checkpoint"};
  const StorageCase cases[] = {
      {"state full before the request",
       StorageFault::kStateFull,
       FaultPoint::kBeforeRequest,
       {"database or disk is full", " bytes available under "}},
      {"state full once the archive is written",
       StorageFault::kStateFull,
       FaultPoint::kAfterCommand,
       {"No space left on device", "database or disk is full", "CRIU dump log is unavailable"}},
      {"state full while the archive is written",
       StorageFault::kStateFull,
       FaultPoint::kBeforeCommand,
       {"No space left on device", "database or disk is full"},
       true},
      {"database read-only before the request",
       StorageFault::kDatabaseReadOnly,
       FaultPoint::kBeforeRequest,
       {"disk I/O error", "readonly database"}},
      {"database read-only once the archive is written",
       StorageFault::kDatabaseReadOnly,
       FaultPoint::kAfterCommand,
       {"disk I/O error", "readonly database"}},
      {"graph root full as the dump starts",
       StorageFault::kGraphRootFull,
       FaultPoint::kBeforeCommand,
       {"Checkpoint failed; the source was not restarted and diagnostics are preserved"}},
  };
  int n = 0;
  for (const StorageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string u = universe(++n);
    const json request = running_on_source(u);
    const std::string op = request["operation_id"];
    const std::string before = rows(*source_);
    {
      FaultOn fault(*source_, c.fault);
      json reply = with_fault(*source_, fault, c.point, checkpoint, request, n);
      expect_clear_error(*source_, reply, c);
    }
    expect_sound(*source_, before, op);
    expect_whole_documents(source_artifacts(op));
    EXPECT_FALSE(fs::exists(source_->seen_inside(source_->state_dir() / "outbox" / op)));

    json checkpointing = request;
    if (c.recovery_road) {
      // The export failed after the dump ended the application: Podman left
      // the source exited and not checkpointed, so the operation cannot go
      // on and the archive it began is never trusted. The universe is
      // released, started afresh and checkpointed by a new operation.
      json again = refused(*source_, request);
      EXPECT_EQ(again.value("error", ""),
                "The reserved source is neither checkpointed by this operation nor the same running process; nothing "
                "was restarted or recaptured");
      json release = journaled("migration_release", "rel-" + std::to_string(n), u);
      release["checkpoint_operation_id"] = op;
      ok(*source_, release);
      ok(*source_, start_request("restart-" + std::to_string(n), u, 0));
      checkpointing["operation_id"] = "ckpt-again-" + std::to_string(n);
      checkpointing["container_id"] = source_->sim().container(name_of(u)).value()["id"];
    }
    // The same request converges to the verified checkpoint, whose
    // artifacts verify against what the reservation recorded.
    json done = verified_result(ok(*source_, checkpointing));
    EXPECT_EQ(done.value("status", ""), "verified") << done.dump();
    EXPECT_EQ(state_sql(*source_, "SELECT state FROM migration_reservations WHERE universe_uuid='" + u + "'"),
              "checkpointed");
    json replay = ok(*source_, checkpointing);
    EXPECT_EQ(replay["current_artifacts"]["archive_sha256_matches"], true) << replay.dump();
    EXPECT_EQ(replay["current_artifacts"]["manifest_sha256_matches"], true) << replay.dump();
    // And the road goes on from it.
    json authorize = authorize_request(u, "auth-" + u.substr(32));
    authorize["checkpoint_operation_id"] = checkpointing["operation_id"];
    json authorized = ok(*source_, authorize);
    EXPECT_EQ(authorized.value("status", ""), "verified") << authorized.dump();
  }
}

TEST_F(StorageFaults, TheDestinationRestoreSurvivesFullStorageAndAReadOnlyDatabase) {
  const std::vector<std::string> restore{"container", "restore"};
  const StorageCase cases[] = {
      {"graph root full before the request",
       StorageFault::kGraphRootFull,
       FaultPoint::kBeforeRequest,
       {"Restore preconditions not met; nothing was claimed, copied or restored"}},
      {"state full before the request",
       StorageFault::kStateFull,
       FaultPoint::kBeforeRequest,
       {"database or disk is full", "Restore preconditions not met; nothing was claimed, copied or restored"}},
      {"state full as the restore starts",
       StorageFault::kStateFull,
       FaultPoint::kBeforeCommand,
       {"No space left on device", "database or disk is full"},
       true},
      {"state full once the restore ran",
       StorageFault::kStateFull,
       FaultPoint::kAfterCommand,
       {"No space left on device", "database or disk is full"}},
      {"database read-only before the request",
       StorageFault::kDatabaseReadOnly,
       FaultPoint::kBeforeRequest,
       {"disk I/O error", "readonly database"}},
      {"database read-only once the restore ran",
       StorageFault::kDatabaseReadOnly,
       FaultPoint::kAfterCommand,
       {"disk I/O error", "readonly database"}},
      {"graph root full as the runtime restores",
       StorageFault::kGraphRootFull,
       FaultPoint::kAsRuntimeRestores,
       {"The restore could not be verified: "},
       true},
  };
  int n = 0;
  for (const StorageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string u = universe(++n);
    const std::string id = handed_over(u);
    const std::string op = "rst-" + std::to_string(n);
    const json request = restore_request(u, id, op);
    const std::string before = rows(*destination_);
    {
      FaultOn fault(*destination_, c.fault);
      json reply = with_fault(*destination_, fault, c.point, restore, request, n);
      expect_clear_error(*destination_, reply, c);
      EXPECT_FALSE(fs::exists(published_outcome(id))) << "an outcome was published for a failed restore";
    }
    expect_sound(*destination_, before, op);
    expect_true_copies(op, id);

    if (!c.recovery_road) {
      expect_moved(u, id, verified_result(ok(*destination_, request)), std::to_string(n));
      continue;
    }
    // The failed attempt holds its claim: the same request verifies it again
    // and still refuses; the abort closes it, the source learns not_restored,
    // and a new authorization restores.
    json again = refused(*destination_, request);
    EXPECT_EQ(again.value("error", "").rfind("The restore could not be verified: ", 0), 0u) << again.dump();
    json aborted = ok(*destination_, abort_request(u, id, "abt-" + std::to_string(n), true));
    EXPECT_EQ(aborted.value("status", ""), "verified") << aborted.dump();
    completed_on_source(u, id, "cmp-not-" + std::to_string(n));
    json authorized = ok(*source_, authorize_request(u, "auth2-" + u.substr(32)));
    const std::string second = authorized.value("authorization_id", "");
    ASSERT_EQ(testhost::transport(*source_, *destination_, second), "");
    expect_moved(u, second, ok(*destination_, restore_request(u, second, op + "-again")), std::to_string(n));
  }
}

}  // namespace
}  // namespace zandrel::integration
