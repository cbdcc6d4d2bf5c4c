// Restores as Podman 4.3.1 leaves them, run the way the daemon runs them:
// inside a transient scope with the attestation environment, watched while
// they run (they take as long as asked and consume graph-root space).
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/control_files.h"
#include "common/proc_util.h"
#include "selftest/selftest_support.h"

namespace zandrel::testhost::selftest {
namespace {

namespace fs = std::filesystem;

constexpr unsigned long long kGiB = 1ULL << 30;

class Restore : public RunningContainer {
 protected:
  std::string host_name() const override { return "rsource"; }
  void SetUp() override {
    RunningContainer::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    archive_ = (host_->state_dir() / "checkpoint.tar.zst").string();
    auto run = host().run_in_host(
        scoped("zandrel-checkpoint-op.scope", {"container", "checkpoint", "--export=" + archive_, "--keep", id_}));
    ASSERT_EQ(run.code, 0) << run.err;
  }
  // A second host holding the image and the archive in its inbox.
  std::unique_ptr<Host> destination() {
    auto host = std::make_unique<Host>(named("rdest"));
    EXPECT_TRUE(host->ok()) << host->setup_error();
    EXPECT_EQ(host->import_image("localhost/base:latest", {}, {"/bin/sleep", "1000000"}, image_), image_);
    fs::create_directories(host->state_dir() / "inbox/auth");
    fs::copy_file(archive_, host->state_dir() / "inbox/auth/checkpoint.tar.zst");
    return host;
  }
  std::vector<std::string> binding(const std::string& name) const {
    return {"ZANDREL_RESTORE_OPERATION_ID=restore-1",
            "ZANDREL_RESTORE_ATTEMPT_ID=1",
            "ZANDREL_RESTORE_AUTHORITY_ID=aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
            "ZANDREL_RESTORE_UNIVERSE_UUID=" + kUniverse,
            "ZANDREL_RESTORE_CONTAINER_NAME=" + name,
            "ZANDREL_RESTORE_IMAGE_ID=" + image_};
  }
  // The daemon's import on `host`, in the unit zandrel-restore-<op>.scope.
  Host::Run import(Host& host, const std::string& name, const std::string& op = "restore-1") {
    const std::string inbox = (host.state_dir() / "inbox/auth/checkpoint.tar.zst").string();
    fs::create_directories(host.state_dir() / "migrations/.tmp" / op);
    auto env = binding(name);
    env.push_back("TMPDIR=" + (host.state_dir() / "migrations/.tmp" / op).string());
    return host.run_in_host(scoped(
        "zandrel-restore-" + op + ".scope",
        {"container", "restore", "--import=" + inbox, "--name", name, "--keep", "--file-locks", "--print-stats"}, env));
  }
  static int conmon_of(Host& host, const std::string& name) { return inspect(host, name)["State"]["ConmonPid"]; }
  static bool has_pair(const std::vector<std::string>& argv, const std::string& flag, const std::string& value) {
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == flag && argv[i + 1] == value) return true;
    return false;
  }
  std::string archive_;
};

TEST_F(Restore, ImportOnAnotherHostAttestsThroughTheMonitor) {
  auto dest = destination();
  auto run = import(*dest, kName);
  ASSERT_EQ(run.code, 0) << run.err;

  json doc = inspect(*dest, kName);
  std::string id = doc["Id"];
  EXPECT_NE(id, id_);
  EXPECT_EQ(doc["Image"], image_);
  EXPECT_EQ(doc["Config"]["Labels"]["io.zandrel.universe"], kUniverse);
  EXPECT_EQ(doc["Config"]["Labels"]["io.zandrel.creation-operation"], "create-1");
  EXPECT_EQ(doc["State"]["Status"], "running");
  EXPECT_TRUE(doc["State"]["Restored"]);
  EXPECT_EQ(doc["State"]["CgroupPath"], "/machine.slice/libpod-" + id + ".scope");
  std::string log = dest->run_in_host({"/bin/cat", doc["State"]["RestoreLog"]}).out;
  EXPECT_NE(log.find("Restore finished successfully"), std::string::npos);

  int conmon = doc["State"]["ConmonPid"];
  auto environ = proc_entries(conmon, "environ");
  for (const auto& pair : binding(kName))
    EXPECT_NE(std::find(environ.begin(), environ.end(), pair), environ.end()) << pair;
  auto argv = proc_entries(conmon, "cmdline");
  EXPECT_TRUE(has_pair(argv, "-c", id));
  EXPECT_TRUE(has_pair(argv, "-n", kName));
  EXPECT_TRUE(has_pair(argv, "--restore", doc["StaticDir"].get<std::string>() + "/checkpoint"));
  EXPECT_EQ(proc_file(conmon, "comm"), "conmon\n");
  EXPECT_EQ(dest->run_in_host({"/bin/sh", "-c", "tail -n1 /proc/" + std::to_string(conmon) + "/cgroup"}).out,
            "0::/machine.slice/libpod-conmon-" + id + ".scope\n");
  EXPECT_TRUE(dest->wait_unit_gone("zandrel-restore-restore-1.scope", std::chrono::seconds(10)));
  EXPECT_EQ(dest->run_in_host({"/usr/bin/systemctl", "show", "--property=ActiveState", "--value",
                               "zandrel-restore-restore-1.scope"})
                .out,
            "inactive\n");
}

// An in-place restore clears CheckpointedAt; --keep decides whether the
// checkpoint and the logs stay.
TEST_F(Restore, InPlaceRestoreClearsTheCheckpointAndHonoursKeep) {
  const fs::path dir = host_->root() / "storage/overlay-containers" / id_ / "userdata";
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "--keep" : "without --keep");
    std::vector<std::string> args = {"container", "restore", "--file-locks", id_};
    if (keep) args.insert(args.begin() + 2, "--keep");
    auto run = host().run_in_host(scoped("zandrel-restore-local-op.scope", args));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, id_ + "\n");
    json state = inspect(host(), id_)["State"];
    EXPECT_EQ(state["Status"], "running");
    EXPECT_TRUE(state["Restored"]);
    EXPECT_FALSE(state.contains("Checkpointed"));
    EXPECT_EQ(state["CheckpointedAt"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(state.contains("RestoreLog"), keep);
    EXPECT_EQ(state.contains("CheckpointLog"), keep);
    EXPECT_EQ(fs::exists(dir / "checkpoint/inventory.img"), keep);
    EXPECT_EQ(fs::exists(dir / "restore.log"), keep);
    if (keep) {
      auto again =
          host().run_in_host(scoped("zandrel-checkpoint-op2.scope", {"container", "checkpoint", "--keep", id_}));
      ASSERT_EQ(again.code, 0) << again.err;
    }
  }
}

// A restore lasts as long as a test asks, its monitor attesting from the
// start, and it consumes its graph-root space over that time: df of the
// graph root says so, and gives the space back with the container.
TEST_F(Restore, TakesAsLongAsAskedAndConsumesGraphRootSpace) {
  auto dest = destination();
  dest->sim().set_config("df", json::array({{{"path", "/var/lib/containers/storage"}, {"avail", 10 * kGiB}}}));
  dest->sim().set_config("restore", {{"duration_ms", 2000}, {"consumes_bytes", 3 * kGiB}});
  dest->sim().add_hook(Hook("kit-criu", {"restore"}).touch("restoring"));
  auto avail = [&] {
    auto df = dest->run_in_host({"/usr/bin/df", "-B1", "--output=avail", "--", "/var/lib/containers/storage"});
    return std::stoull(df.out.substr(df.out.find('\n') + 1));
  };
  Host::Run run;
  const auto before = std::chrono::steady_clock::now();
  std::thread restore([&] { run = import(*dest, kName); });
  ASSERT_TRUE(dest->sim().wait_signal("restoring", std::chrono::seconds(30)));
  // While the runtime restores: the scope is active, the monitor attests.
  EXPECT_EQ(dest->run_in_host({"/usr/bin/systemctl", "show", "--property=ActiveState", "--value",
                               "zandrel-restore-restore-1.scope"})
                .out,
            "active\n");
  auto record = dest->sim().container(kName);
  ASSERT_TRUE(record.has_value());
  std::string monitors = dest->run_in_host({"/bin/sh", "-c",
                                            "cat /sys/fs/cgroup/machine.slice/libpod-conmon-" +
                                                (*record)["id"].get<std::string>() + ".scope/cgroup.procs"})
                             .out;
  EXPECT_FALSE(trimmed(monitors).empty()) << "the monitor runs before the restore ends";
  EXPECT_EQ((*record)["conmon_pid"], 0) << "Podman saves the monitor only when the restore ends";
  auto environ = proc_entries(std::stoi(monitors), "environ");
  for (const auto& pair : binding(kName))
    EXPECT_NE(std::find(environ.begin(), environ.end(), pair), environ.end()) << pair;
  EXPECT_LE(avail(), 10 * kGiB);
  EXPECT_GE(avail(), 7 * kGiB);
  restore.join();
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2000));
  EXPECT_EQ(avail(), 7 * kGiB) << "the restored container holds its space";
  ASSERT_EQ(podman(*dest, {"rm", "--force", "--time", "0", kName}).code, 0);
  EXPECT_EQ(avail(), 10 * kGiB) << "rm gives it back";
}

TEST_F(Restore, AStoppedRestoreGivesItsSpaceBack) {
  auto dest = destination();
  dest->sim().set_config("df", json::array({{{"path", "/var/lib/containers/storage"}, {"avail", 10 * kGiB}}}));
  dest->sim().set_config("restore", {{"duration_ms", 600000}, {"consumes_bytes", 3 * kGiB}});
  dest->sim().add_hook(Hook("kit-criu", {"restore"}).touch("restoring"));
  Host::Run run;
  std::thread restore([&] { run = import(*dest, kName); });
  ASSERT_TRUE(dest->sim().wait_signal("restoring", std::chrono::seconds(30)));
  auto stop = dest->run_in_host(
      {"/usr/bin/timeout", "--signal=KILL", "30", "/usr/bin/systemctl", "stop", "zandrel-restore-restore-1.scope"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  restore.join();
  EXPECT_NE(run.code, 0);
  auto df = dest->run_in_host({"/usr/bin/df", "-B1", "--output=avail", "--", "/var/lib/containers/storage"});
  EXPECT_EQ(std::stoull(df.out.substr(df.out.find('\n') + 1)), 10 * kGiB);
  // The container and its processes, in their libpod scopes, outlive the scope.
  auto record = dest->sim().container(kName);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(fs::exists(dest->container_cgroup((*record)["id"], true)));
}

// A graph root without room for what the runtime writes fails the run as a
// write there fails: a restore once it has used up the room (the container
// is left not running), a dump before it ends anything (the source keeps
// running).
TEST_F(Restore, AFullGraphRootFailsTheRuntime) {
  auto dest = destination();
  dest->sim().set_config("df", json::array({{{"path", "/var/lib/containers/storage"}, {"avail", kGiB}}}));
  dest->sim().set_config("restore", {{"consumes_bytes", 2 * kGiB}});
  Host::Run run = import(*dest, kName);
  EXPECT_NE(run.code, 0);
  auto record = dest->sim().container(kName);
  ASSERT_TRUE(record.has_value());
  EXPECT_NE((*record)["status"], "running");
  auto log = dest->run_in_host({"/bin/sh", "-c",
                                "cat /var/lib/containers/storage/overlay-containers/" +
                                    (*record)["id"].get<std::string>() + "/userdata/restore.log"});
  EXPECT_NE(log.out.find("No space left on device"), std::string::npos) << log.out;
  auto df = dest->run_in_host({"/usr/bin/df", "-B1", "--output=avail", "--", "/var/lib/containers/storage"});
  EXPECT_EQ(std::stoull(df.out.substr(df.out.find('\n') + 1)), 0u) << "the failed restore holds what it wrote";

  ASSERT_EQ(podman(host(), {"start", id_}).code, 0);
  host().sim().set_config("df", json::array({{{"path", "/var/lib/containers/storage"}, {"avail", 0}}}));
  auto dump = host().run_in_host(scoped("zandrel-checkpoint-op3.scope", {"container", "checkpoint", "--keep", id_}));
  EXPECT_NE(dump.code, 0);
  EXPECT_EQ(host().sim().container(kName).value()["status"], "running");
}

// What the daemon's attestation must refuse, each a single difference from
// a monitor that attests.
TEST_F(Restore, NegativeAttestationInputs) {
  auto dest = destination();
  const std::string other_id = std::string(64, 'f');
  struct Case {
    std::string name;
    json options;
    bool parked;
  } cases[] = {
      {"zandrel-a-wrong-attempt", {{"monitor_env", {{"ZANDREL_RESTORE_ATTEMPT_ID", "2"}}}}, false},
      {"zandrel-a-wrong-id", {{"monitor_cid", other_id}}, false},
      {"zandrel-a-wrong-name", {{"monitor_name", "zandrel-someone-else"}}, false},
      {"zandrel-a-monitor-started-before", json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dest->sim().set_container_options(c.name, c.options);
    int parked = 0;
    if (c.parked) {
      auto park = dest->run_in_host({"/usr/bin/podman", "--sim-control", "sim-park-monitor", c.name});
      ASSERT_EQ(park.code, 0) << park.err;
      parked = std::stoi(park.out);
    }
    auto run = import(*dest, c.name, "op-" + c.name.substr(10));
    ASSERT_EQ(run.code, 0) << run.err;
    json doc = inspect(*dest, c.name);
    int conmon = doc["State"]["ConmonPid"];
    auto environ = proc_entries(conmon, "environ");
    auto argv = proc_entries(conmon, "cmdline");
    auto has_env = [&](const std::string& pair) {
      return std::find(environ.begin(), environ.end(), pair) != environ.end();
    };
    EXPECT_EQ(has_env("ZANDREL_RESTORE_ATTEMPT_ID=1"), !c.options.contains("monitor_env"));
    EXPECT_EQ(has_env("ZANDREL_RESTORE_ATTEMPT_ID=2"), c.options.contains("monitor_env"));
    EXPECT_EQ(has_pair(argv, "-c", doc["Id"]), !c.options.contains("monitor_cid"));
    EXPECT_EQ(has_pair(argv, "-c", other_id), c.options.contains("monitor_cid"));
    EXPECT_EQ(has_pair(argv, "-n", c.name), !c.options.contains("monitor_name"));
    if (c.parked) {
      EXPECT_EQ(conmon, parked) << "the monitor is the process started before the restore";
    }
    EXPECT_EQ(proc_file(conmon, "comm"), "conmon\n");
  }
}

// A failed restore whose processes survive: Podman no longer tracks them,
// so `rm` leaves them (and their scopes) where they are.
TEST_F(Restore, SurvivorsOfAFailedRestoreOutliveRm) {
  auto dest = destination();
  dest->sim().set_config("restore", {{"variant", "fail_leaving_processes"}});
  auto run = import(*dest, kName);
  EXPECT_EQ(run.code, 125);
  json doc = inspect(*dest, kName);
  const std::string id = doc["Id"];
  EXPECT_EQ(doc["State"]["Status"], "created");
  EXPECT_FALSE(doc["State"].contains("Restored"));
  EXPECT_EQ(doc["State"]["RestoreLog"], doc["StaticDir"].get<std::string>() + "/restore.log");
  auto members = sim::read_text(dest->container_cgroup(id) / "cgroup.procs").value_or("");
  ASSERT_FALSE(members.empty());
  int survivor = std::stoi(members);

  ASSERT_EQ(podman(*dest, {"rm", kName}).code, 0);
  EXPECT_TRUE(alive(survivor));
  EXPECT_TRUE(fs::exists(dest->container_cgroup(id)));
  EXPECT_TRUE(fs::exists(dest->container_cgroup(id, true)));
  // Once they end, whoever ends them, their scopes are collected.
  sim::overwrite_in_place(dest->container_cgroup(id) / "cgroup.kill", "1");
  sim::overwrite_in_place(dest->container_cgroup(id, true) / "cgroup.kill", "1");
  EXPECT_TRUE(dest->wait_scope_gone(id, false, std::chrono::seconds(10)));
  EXPECT_TRUE(dest->wait_scope_gone(id, true, std::chrono::seconds(10)));
}

TEST_F(Restore, FailureVariants) {
  auto dest = destination();
  struct Case {
    const char* variant;
    int code;
    std::string status;
    bool restored, monitor_env;
  } cases[] = {
      {"fail", 125, "created", false, false},
      {"not_running", 0, "exited", true, false},
      {"not_restored", 0, "running", false, true},
      {"conmon_without_env", 0, "running", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    const std::string name = "zandrel-variant-" + std::to_string(++n);
    dest->sim().set_container_options(name, {{"restore_variant", c.variant}});
    auto run = import(*dest, name, "variant-" + std::to_string(n));
    EXPECT_EQ(run.code, c.code) << run.err;
    json state = inspect(*dest, name)["State"];
    EXPECT_EQ(state["Status"], c.status);
    EXPECT_EQ(state.contains("Restored"), c.restored);
    if (state["Status"] == "running") {
      auto environ = proc_entries(state["ConmonPid"], "environ");
      EXPECT_EQ(std::find(environ.begin(), environ.end(), "ZANDREL_RESTORE_ATTEMPT_ID=1") != environ.end(),
                c.monitor_env);
    }
  }
}

// The application ends while the runtime still restores, before the restore
// has saved the PIDs its monitor reported: the monitor cannot find them in
// the store yet, and the exit is recorded all the same once they are saved
// (as Podman reads conmon's exit file on its next sync), never lost to a
// container left "running" with no process.
TEST_F(Restore, AnApplicationThatEndsBeforeTheRestoreSavedItIsRecorded) {
  auto dest = destination();
  dest->sim().add_hook(Hook("kit-criu", {"restore"}).touch("restoring").wait("go"));
  Host::Run run;
  std::thread restore([&] { run = import(*dest, kName); });
  ASSERT_TRUE(dest->sim().wait_signal("restoring", std::chrono::seconds(30)));
  auto record = dest->sim().container(kName);
  ASSERT_TRUE(record.has_value());
  const std::string id = (*record)["id"];
  EXPECT_EQ((*record)["pid"], 0) << "Podman saves the processes only when the restore ends";
  auto members = sim::read_text(dest->container_cgroup(id) / "cgroup.procs").value_or("");
  ASSERT_FALSE(trimmed(members).empty());
  const int app = std::stoi(members);
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  // The monitor has recorded what it could before the restore goes on.
  ASSERT_TRUE(dest->wait_scope_gone(id, true, std::chrono::seconds(10)));
  dest->sim().signal("go");
  restore.join();
  ASSERT_EQ(run.code, 0) << run.err;
  json state = inspect(*dest, kName)["State"];
  EXPECT_EQ(state["Status"], "exited");
  EXPECT_EQ(state["ExitCode"], 137);
  EXPECT_EQ(state["Pid"], 0);
}

// A hanging restore holds its container's lock, as Podman's does: what
// needs that container waits, everything else goes on.
TEST_F(Restore, AHangingRestoreBlocksOnlyWhatPodmansLocksBlock) {
  auto dest = destination();
  ASSERT_EQ(podman(*dest, {"create", "--name", "bystander", image_}).code, 0);
  dest->sim().add_hook(Hook("kit-criu", {"restore"}).touch("restoring").wait("go"));
  Host::Run run;
  std::thread restore([&] { run = import(*dest, kName); });
  ASSERT_TRUE(dest->sim().wait_signal("restoring", std::chrono::seconds(30)));
  Host::Run waited;
  std::thread same([&] { waited = podman(*dest, {"container", "inspect", kName}); });
  // While the restore hangs, nothing else waits for it.
  EXPECT_EQ(podman(*dest, {"container", "inspect", "bystander"}).code, 0);
  EXPECT_EQ(podman(*dest, {"images", "--all", "--format", "json"}).code, 0);
  EXPECT_EQ(podman(*dest, {"info", "--format", "{{.Store.GraphRoot}}"}).code, 0);
  EXPECT_EQ(podman(*dest, {"start", "bystander"}).code, 0);
  dest->sim().signal("go");
  restore.join();
  same.join();
  ASSERT_EQ(run.code, 0) << run.err;
  // The inspection asked during the restore answered after it.
  json doc = json::parse(waited.out)[0];
  EXPECT_EQ(doc["State"]["Status"], "running");
  EXPECT_TRUE(doc["State"]["Restored"]);
}

}  // namespace
}  // namespace zandrel::testhost::selftest
