// Checkpoint and restore as Podman would leave them, run the way the daemon runs
// them: inside a transient scope, with the restore attestation environment.
#include <thread>

#include "common/control_files.h"
#include "fixture/transport.h"
#include "selftest/selftest_support.h"

namespace zandrel::testhost::selftest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Serves as the universe label value and as the container name's suffix. The tests check that it
// survives into config.dump and into the labels of a container restored on another host.
const std::string kUniverse = "6f1c1a7e-3a53-4c4e-9d1e-2b7f3c9a8d10";
const std::string kName = "zandrel-" + kUniverse;

// Builds the argv the way the daemon launches Podman. The env pairs are set before systemd-run, so
// the scoped command inherits them. INVOCATION_ID is then stripped, and timeout sends TERM after
// 300 s and KILL 5 s later. For example, scoped("u", {"ps"}, {"A=1"}) gives /usr/bin/env A=1
// /usr/bin/systemd-run --scope --quiet --collect --unit=u -- /usr/bin/env -u INVOCATION_ID
// /usr/bin/timeout --signal=TERM --kill-after=5 300 /usr/bin/podman ps.
std::vector<std::string> scoped(const std::string& unit, std::vector<std::string> podman_args,
                                std::vector<std::string> env) {
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  for (const char* a : {"/usr/bin/systemd-run", "--scope", "--quiet", "--collect"}) argv.push_back(a);
  argv.push_back("--unit=" + unit);
  for (const char* a : {"--", "/usr/bin/env", "-u", "INVOCATION_ID", "/usr/bin/timeout", "--signal=TERM",
                        "--kill-after=5", "300", "/usr/bin/podman"})
    argv.push_back(a);
  argv.insert(argv.end(), podman_args.begin(), podman_args.end());
  return argv;
}

// Each test gets its own source host with a freshly created and started container. It carries the
// universe and creation-operation labels that the archive and the restored container must keep.
class CheckpointRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    ZANDREL_REQUIRE_HOST();
    source_ = std::make_unique<Host>(named("cpsource"));
    ASSERT_TRUE(source_->ok()) << source_->setup_error();
    // The returned ID is bare. The create call prefixes "sha256:", while config.dump's
    // rootfsImageID and the restored container's Image are compared with the bare form.
    image_ = source_->import_image("localhost/base:latest");
    auto created = podman(*source_, {"create", "--pull=never", "--network=none", "--name", kName, "--label",
                                     "io.zandrel.universe=" + kUniverse, "--label",
                                     "io.zandrel.creation-operation=create-1", "sha256:" + image_});
    ASSERT_EQ(created.code, 0) << created.err;
    id_ = trimmed(created.out);
    ASSERT_EQ(podman(*source_, {"start", kName}).code, 0);
    // The archive path lies in the source's state directory. The import test copies it from there
    // into the destination's inbox.
    archive_ = (source_->state_dir() / "checkpoint.tar.zst").string();
  }
  // Runs Podman directly in the host, outside any scope and without the kit PATH. Only
  // checkpoint() goes through scoped().
  static Host::Run podman(Host& host, std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/podman");
    return host.run_in_host(args);
  }
  // Parsing with exceptions off turns unparsable output into a discarded value. That value fails
  // is_array, so a failed inspect yields null instead of throwing.
  static json inspect(Host& host, const std::string& ref) {
    json docs = json::parse(podman(host, {"container", "inspect", ref}).out, nullptr, false);
    return docs.is_array() && !docs.empty() ? docs[0] : json();
  }
  // The kit's bin directory comes first on PATH, so Podman finds that criu. --keep leaves the dump
  // files in the static directory, which the in-place restore below relies on.
  Host::Run checkpoint() {
    return source_->run_in_host(scoped("zandrel-checkpoint-op.scope",
                                       {"container", "checkpoint", "--export=" + archive_, "--compress=zstd",
                                        "--keep", "--file-locks", "--print-stats", id_},
                                       {"PATH=/opt/zandrel-vzcriu-kit/bin:/usr/sbin:/usr/bin:/sbin:/bin"}));
  }
  std::unique_ptr<Host> source_;
  std::string image_, id_, archive_;
};

TEST_F(CheckpointRestore, CheckpointLeavesWhatPodmanLeaves) {
  // The PID is taken before the checkpoint so that alive() can later confirm the dump ended the
  // process.
  int app = inspect(*source_, id_)["State"]["Pid"];
  auto run = checkpoint();
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(json::parse(run.out).contains("container_statistics"));

  auto listing = source_->run_in_host({"/usr/bin/tar", "-tf", archive_});
  ASSERT_EQ(listing.code, 0);
  // Prefixing the listing with "\n" and matching "\n" + entry forces a whole-line match, including
  // the first line. "\nconfig.dump\n" matches config.dump but not a longer name such as
  // config.dump.bak.
  for (const char* entry : {"config.dump\n", "spec.dump\n", "checkpoint/inventory.img\n"})
    EXPECT_NE(("\n" + listing.out).find(std::string("\n") + entry), std::string::npos) << entry;
  // -xOf extracts config.dump to stdout, so it can be parsed without touching the filesystem.
  json config = json::parse(source_->run_in_host({"/usr/bin/tar", "-xOf", archive_, "config.dump"}).out);
  EXPECT_EQ(config["id"], id_);
  EXPECT_EQ(config["rootfsImageID"], image_);
  EXPECT_EQ(config["labels"]["io.zandrel.universe"], kUniverse);

  json doc = inspect(*source_, id_);
  std::string static_dir = doc["StaticDir"];
  EXPECT_EQ(doc["State"]["Status"], "exited");
  EXPECT_EQ(doc["State"]["Pid"], 0);
  EXPECT_TRUE(doc["State"]["Checkpointed"]);
  EXPECT_EQ(doc["State"]["CheckpointedAt"].get<std::string>().back(), 'Z');
  EXPECT_EQ(doc["State"]["CheckpointLog"], static_dir + "/dump.log");
  std::string log = source_->run_in_host({"/bin/cat", static_dir + "/dump.log"}).out;
  EXPECT_NE(log.find("(gitid v3.15.5.3)"), std::string::npos);
  EXPECT_NE(log.find("Dumping finished successfully"), std::string::npos);
  EXPECT_EQ(source_->run_in_host({"/usr/bin/test", "-f", static_dir + "/checkpoint/inventory.img"}).code, 0);
  EXPECT_FALSE(alive(app));
  // With the processes gone, the container's scope has been removed by the time the checkpoint
  // returns.
  EXPECT_FALSE(fs::exists(source_->container_cgroup(id_)));

  // In place: the same container runs again, restored.
  auto restored = podman(*source_, {"container", "restore", "--keep", "--file-locks", "--print-stats", id_});
  ASSERT_EQ(restored.code, 0) << restored.err;
  doc = inspect(*source_, id_);
  EXPECT_EQ(doc["State"]["Status"], "running");
  EXPECT_TRUE(doc["State"]["Restored"]);
  EXPECT_FALSE(doc["State"].contains("Checkpointed"));

  // `rm` takes the kept checkpoint files with the container.
  ASSERT_EQ(podman(*source_, {"stop", "--time", "0", id_}).code, 0);
  ASSERT_EQ(podman(*source_, {"rm", id_}).code, 0);
  // test -e exits non-zero once rm has removed the static directory.
  EXPECT_NE(source_->run_in_host({"/usr/bin/test", "-e", static_dir}).code, 0);
}

// Checkpoints on the source, then restores on a second host the way the daemon would. The
// attestation variables must reach the monitor process, not just Podman.
TEST_F(CheckpointRestore, ImportOnAnotherHostAttestsThroughTheMonitor) {
  ASSERT_EQ(checkpoint().code, 0);
  Host destination(named("cpdest"));
  ASSERT_TRUE(destination.ok()) << destination.setup_error();
  // The destination must import the image under the same ID that config.dump names. The assertion
  // guards that before the restore relies on it.
  ASSERT_EQ(destination.import_image("localhost/base:latest", {}, {"/bin/sleep", "1000000"}, image_), image_);
  // The archive goes where transport() delivers it: under the state directory's inbox/auth.
  fs::create_directories(destination.state_dir() / "inbox/auth");
  fs::copy_file(archive_, destination.state_dir() / "inbox/auth/checkpoint.tar.zst");

  // These pairs reach Podman through scoped()'s env prefix. Each one must later appear, unchanged,
  // in conmon's environment.
  std::vector<std::string> binding = {
      "ZANDREL_RESTORE_OPERATION_ID=restore-1", "ZANDREL_RESTORE_ATTEMPT_ID=1",
      "ZANDREL_RESTORE_AUTHORITY_ID=aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
      "ZANDREL_RESTORE_UNIVERSE_UUID=" + kUniverse, "ZANDREL_RESTORE_CONTAINER_NAME=" + kName,
      "ZANDREL_RESTORE_IMAGE_ID=" + image_};
  auto run = destination.run_in_host(
      scoped("zandrel-restore-restore-1.scope",
             {"container", "restore", "--import=" + (destination.state_dir() / "inbox/auth/checkpoint.tar.zst").string(),
              "--name", kName, "--keep", "--file-locks", "--print-stats"},
             binding));
  ASSERT_EQ(run.code, 0) << run.err;

  json doc = inspect(destination, kName);
  std::string id = doc["Id"];
  // An import creates a new container, so the cgroup path below must use the new ID, not id_.
  EXPECT_NE(id, id_);
  EXPECT_EQ(doc["Image"], image_);
  EXPECT_EQ(doc["Config"]["Labels"]["io.zandrel.universe"], kUniverse);
  EXPECT_EQ(doc["Config"]["Labels"]["io.zandrel.creation-operation"], "create-1");
  EXPECT_EQ(doc["State"]["Status"], "running");
  EXPECT_TRUE(doc["State"]["Restored"]);
  EXPECT_EQ(doc["State"]["CgroupPath"], "/machine.slice/libpod-" + id + ".scope");
  std::string log = destination.run_in_host({"/bin/cat", doc["State"]["RestoreLog"]}).out;
  EXPECT_NE(log.find("Restore finished successfully"), std::string::npos);

  int conmon = doc["State"]["ConmonPid"];
  // /proc/PID/environ separates entries with NUL bytes. tr turns "A=1\0B=2\0" into "A=1\nB=2\n",
  // so each pair + "\n" matches a whole entry, and a value that merely begins with the expected
  // one does not match.
  std::string environ = destination.run_in_host({"/bin/sh", "-c", "tr '\\0' '\\n' < /proc/" + std::to_string(conmon) + "/environ"}).out;
  for (const auto& pair : binding) EXPECT_NE(environ.find(pair + "\n"), std::string::npos) << pair;
  EXPECT_EQ(destination.run_in_host({"/bin/sh", "-c", "tail -n1 /proc/" + std::to_string(conmon) + "/cgroup"}).out,
            "0::/machine.slice/libpod-conmon-" + id + ".scope\n");
  // conmon lives in its own libpod-conmon scope. Once Podman exits, the restore scope is empty and
  // ends up inactive rather than lingering.
  EXPECT_EQ(destination.run_in_host({"/usr/bin/systemctl", "show", "--property=ActiveState", "--value",
                                     "zandrel-restore-restore-1.scope"}).out,
            "inactive\n");
}

TEST_F(CheckpointRestore, FailureVariants) {
  // The "fail" variant makes the dump fail with exit 125 and "criu failed". The container keeps
  // running with no Checkpointed field, yet CheckpointLog is still set.
  source_->sim().set_config("checkpoint", {{"variant", "fail"}});
  auto failed = checkpoint();
  EXPECT_EQ(failed.code, 125);
  EXPECT_NE(failed.err.find("criu failed"), std::string::npos);
  json doc = inspect(*source_, id_);
  EXPECT_EQ(doc["State"]["Status"], "running") << "a failed dump leaves the container running";
  EXPECT_FALSE(doc["State"].contains("Checkpointed"));
  EXPECT_EQ(doc["State"]["CheckpointLog"], doc["StaticDir"].get<std::string>() + "/dump.log");

  // This variant exits 0 but leaves spec.dump out of the archive. find returns npos when the name
  // is absent.
  source_->sim().set_config("checkpoint", {{"variant", "missing_entry"}});
  ASSERT_EQ(checkpoint().code, 0);
  EXPECT_EQ(source_->run_in_host({"/usr/bin/tar", "-tf", archive_}).out.find("spec.dump"), std::string::npos);

  // This restore runs outside a scope and relies on the checkpoint kept by the previous --keep
  // run. With this variant, conmon must carry no ZANDREL_RESTORE_ variable at all, even though one
  // was set for Podman.
  source_->sim().set_config("restore", {{"variant", "conmon_without_env"}});
  ASSERT_EQ(source_->run_in_host({"/usr/bin/env", "ZANDREL_RESTORE_OPERATION_ID=x", "/usr/bin/podman", "container",
                                  "restore", "--keep", id_}).code, 0);
  int conmon = inspect(*source_, id_)["State"]["ConmonPid"];
  // A substring search works on raw NUL-separated environ, because only the prefix is sought.
  std::string environ = source_->run_in_host({"/bin/cat", "/proc/" + std::to_string(conmon) + "/environ"}).out;
  EXPECT_EQ(environ.find("ZANDREL_RESTORE_"), std::string::npos);
}

}  // namespace
}  // namespace zandrel::testhost::selftest
