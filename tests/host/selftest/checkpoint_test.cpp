// Checkpoints as Podman 4.3.1 leaves them, run the way the daemon runs them:
// inside a transient scope, with the runtime the PATH finds.
#include <chrono>
#include <cstdint>

#include "common/control_files.h"
#include "selftest/selftest_support.h"

namespace zandrel::testhost::selftest {
namespace {

namespace fs = std::filesystem;

class Checkpoint : public RunningContainer {
 protected:
  std::string host_name() const override { return "checkpoint"; }
  std::string archive() const { return (host_->state_dir() / "checkpoint.tar.zst").string(); }
  Host::Run checkpoint(std::vector<std::string> flags) {
    std::vector<std::string> args = {"container", "checkpoint"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(id_);
    return host().run_in_host(scoped("zandrel-checkpoint-op.scope", args));
  }
  // The container's directory as the host's processes name it, and as the
  // test reaches it.
  std::string static_dir() const { return "/var/lib/containers/storage/overlay-containers/" + id_ + "/userdata"; }
  std::string outside(const std::string& inside_path) const {
    return (host_->root() / "storage").string() + inside_path.substr(std::string("/var/lib/containers/storage").size());
  }
  bool in_static_dir(const std::string& name) const { return fs::exists(fs::path(outside(static_dir())) / name); }
  std::string head_of(const std::string& file, size_t bytes) const {
    return sim::read_text(file).value_or("").substr(0, bytes);
  }
};

TEST_F(Checkpoint, ScopedCheckpointLeavesWhatPodmanLeaves) {
  int app = inspect(host(), id_)["State"]["Pid"];
  host().sim().clear_calls();
  auto run = checkpoint({"--export=" + archive(), "--compress=zstd", "--keep", "--file-locks", "--print-stats"});
  ASSERT_EQ(run.code, 0) << run.err;
  json stats = json::parse(run.out);
  EXPECT_EQ(stats["container_statistics"][0]["Id"], id_);

  auto listing = host().run_in_host({"/usr/bin/tar", "-tf", archive()});
  ASSERT_EQ(listing.code, 0);
  for (const char* entry : {"config.dump\n", "spec.dump\n", "checkpoint/inventory.img\n"})
    EXPECT_NE(("\n" + listing.out).find(std::string("\n") + entry), std::string::npos) << entry;
  json config = json::parse(host().run_in_host({"/usr/bin/tar", "-xOf", archive(), "config.dump"}).out);
  EXPECT_EQ(config["id"], id_);
  EXPECT_EQ(config["rootfsImageID"], image_);
  EXPECT_EQ(config["labels"]["io.zandrel.universe"], kUniverse);
  EXPECT_EQ(config["createNetNS"], false) << "Podman writes it whatever its value";
  EXPECT_EQ(config["runtime"], "runc");

  json doc = inspect(host(), id_);
  EXPECT_EQ(doc["State"]["Status"], "exited");
  EXPECT_EQ(doc["State"]["Pid"], 0);
  EXPECT_TRUE(doc["State"]["Checkpointed"]);
  EXPECT_EQ(doc["State"]["CheckpointedAt"].get<std::string>().back(), 'Z');
  EXPECT_EQ(doc["State"]["CheckpointLog"], static_dir() + "/dump.log");
  std::string log = sim::read_text(outside(static_dir()) + "/dump.log").value_or("");
  EXPECT_NE(log.find("(gitid v3.15.5.3)"), std::string::npos);
  EXPECT_NE(log.find("Dumping finished successfully"), std::string::npos);
  EXPECT_TRUE(in_static_dir("checkpoint/inventory.img"));
  EXPECT_FALSE(alive(app));
  EXPECT_TRUE(host().wait_scope_gone(id_, false, std::chrono::seconds(10)));

  // The dump was the packaged kit's, found first on the runtime PATH, and
  // Podman ran under the daemon's bound.
  ASSERT_EQ(host().sim().count_calls({"dump"}, "kit-criu"), 1u);
  auto podman_calls = host().sim().calls();
  ASSERT_FALSE(podman_calls.empty());
  EXPECT_EQ(podman_calls[0]["parent_args"], json({"/usr/bin/timeout", "--signal=TERM", "--kill-after=5", "300",
                                                  "/usr/bin/podman", "container", "checkpoint", "--export=" + archive(),
                                                  "--compress=zstd", "--keep", "--file-locks", "--print-stats", id_}));

  // `rm` takes the kept checkpoint files with the container.
  ASSERT_EQ(podman(host(), {"rm", id_}).code, 0);
  EXPECT_FALSE(fs::exists(outside(static_dir())));
}

// --keep decides whether the dump files and log stay, --compress the
// archive's format, and without --export the checkpoint stays in place. A
// start afterwards clears what the checkpoint left in the state.
TEST_F(Checkpoint, KeepCompressAndExportDecideWhatIsLeft) {
  const std::string zstd("\x28\xb5\x2f\xfd", 4), gzip("\x1f\x8b", 2);
  struct Case {
    std::vector<std::string> flags;
    std::string magic;  // at the archive's start; "ustar" is at byte 257; empty: no archive
    bool keep;
  } cases[] = {
      {{"--export=" + archive(), "--compress=zstd", "--keep"}, zstd, true},
      {{"--export=" + archive(), "--compress=gzip"}, gzip, false},
      {{"--export", archive(), "--compress", "none", "-k"}, "ustar", true},
      {{"-e", archive()}, zstd, false},
      {{"--keep"}, "", true},
      {{}, "", false},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& f : c.flags) trace += f + " ";
    SCOPED_TRACE(trace);
    fs::remove(archive());
    auto run = checkpoint(c.flags);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, id_ + "\n") << "without --print-stats the reference as given";
    if (c.magic.empty())
      EXPECT_FALSE(fs::exists(archive()));
    else if (c.magic == "ustar")
      EXPECT_EQ(head_of(archive(), 262).substr(257), "ustar");
    else
      EXPECT_EQ(head_of(archive(), c.magic.size()), c.magic);
    json state = inspect(host(), id_)["State"];
    EXPECT_TRUE(state["Checkpointed"]);
    EXPECT_EQ(state.contains("CheckpointLog"), c.keep);
    for (const char* file : {"dump.log", "stats-dump"}) EXPECT_EQ(in_static_dir(file), c.keep) << file;
    // The configuration dumps are written for an export only.
    for (const char* file : {"config.dump", "spec.dump"})
      EXPECT_EQ(in_static_dir(file), c.keep && !c.magic.empty()) << file;
    EXPECT_TRUE(in_static_dir("checkpoint/inventory.img")) << "the checkpoint itself stays either way";

    ASSERT_EQ(podman(host(), {"start", kName}).code, 0);
    state = inspect(host(), id_)["State"];
    EXPECT_EQ(state["Status"], "running");
    EXPECT_FALSE(state.contains("Checkpointed"));
    EXPECT_EQ(state["CheckpointedAt"], "0001-01-01T00:00:00Z");
    EXPECT_FALSE(state.contains("CheckpointLog"));
  }
}

// Podman opens --export as given: a relative path is relative to its
// working directory.
TEST_F(Checkpoint, RelativeExportIsTakenFromTheWorkingDirectory) {
  const fs::path dir = host_->state_dir() / "work";
  fs::create_directories(dir);
  auto run = host().run_in_host({"/bin/sh", "-c",
                                 "cd " + dir.string() + " && exec env " + kRuntimePath +
                                     " /usr/bin/podman container checkpoint --export=relative.tar.zst " + id_});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(fs::exists(dir / "relative.tar.zst"));
  EXPECT_FALSE(in_static_dir("relative.tar.zst"));
}

// Checkpointed only once the archive is written: an export that fails
// leaves the processes ended (the dump ended them) and the container exited.
TEST_F(Checkpoint, ExportFailureLeavesTheContainerUncheckpointed) {
  const std::string target = (host_->state_dir() / "missing" / "a.tar.zst").string();
  auto run = checkpoint({"--export=" + target});
  EXPECT_EQ(run.code, 125);
  EXPECT_EQ(run.err, "Error: creating checkpoint export file \"" + target + "\": open " + target +
                         ": no such file or directory\n");
  json state = inspect(host(), id_)["State"];
  EXPECT_EQ(state["Status"], "exited");
  EXPECT_EQ(state["ExitCode"], 137);
  EXPECT_FALSE(state.contains("Checkpointed"));
  EXPECT_EQ(state["CheckpointedAt"], "0001-01-01T00:00:00Z");
}

// The runtime is whatever "criu" the Podman process finds through its PATH,
// and it really runs: a kit that fails fails the checkpoint.
TEST_F(Checkpoint, TheRuntimeIsTheCriuFoundThroughPath) {
  auto without_kit = host().run_in_host({"/usr/bin/env", "PATH=/usr/bin:/bin", "/usr/bin/podman", "container",
                                         "checkpoint", "--export=" + archive(), id_});
  EXPECT_EQ(without_kit.code, 125);
  EXPECT_EQ(without_kit.err, "Error: checkpoint/restore requires at least CRIU 31100\n");
  EXPECT_EQ(host().sim().count_calls({"dump"}, "kit-criu"), 0u);

  host().sim().add_hook(Hook("kit-criu", {"dump"}).exit(1));
  auto failed = checkpoint({"--export=" + archive(), "--file-locks", "--print-stats"});
  EXPECT_EQ(failed.code, 125);
  EXPECT_EQ(json::parse(failed.out)["container_statistics"], nullptr);
  EXPECT_NE(
      failed.err.find("level=error msg=\"criu failed: type DUMP errno 0\\nlog file: " + static_dir() + "/dump.log\""),
      std::string::npos)
      << failed.err;
  EXPECT_NE(
      failed.err.find("Error: `/usr/bin/runc checkpoint --image-path " + static_dir() + "/checkpoint --work-path " +
                      static_dir() + " --file-locks " + id_ + "` failed: exit status 1\n"),
      std::string::npos)
      << failed.err;
  json state = inspect(host(), id_)["State"];
  EXPECT_EQ(state["Status"], "running") << "a failed dump leaves the container running";
  EXPECT_FALSE(state.contains("CheckpointLog")) << "set only in Podman's memory";
}

TEST_F(Checkpoint, FailureVariants) {
  struct Case {
    const char* variant;
    int code;
    bool listed_spec;  // the archive lists spec.dump
    std::string log;   // in dump.log
  } cases[] = {
      {"missing_entry", 0, false, "Dumping finished successfully"},
      {"wrong_gitid", 0, true, "(gitid v3.15.5.2)"},
      {"missing_marker", 0, true, "Dumping seemed to go well"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    host().sim().set_config("checkpoint", {{"variant", c.variant}});
    auto run = checkpoint({"--export=" + archive(), "--keep"});
    ASSERT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(host().run_in_host({"/usr/bin/tar", "-tf", archive()}).out.find("spec.dump") != std::string::npos,
              c.listed_spec);
    EXPECT_NE(sim::read_text(outside(static_dir()) + "/dump.log").value_or("").find(c.log), std::string::npos);
    ASSERT_EQ(podman(host(), {"start", kName}).code, 0);
  }
  host().sim().set_config("checkpoint", {{"variant", "empty_archive"}});
  ASSERT_EQ(checkpoint({"--export=" + archive()}).code, 0);
  EXPECT_EQ(fs::file_size(archive()), 0u);
  ASSERT_EQ(podman(host(), {"start", kName}).code, 0);
  fs::remove(archive());
  host().sim().set_config("checkpoint", {{"variant", "no_archive"}});
  ASSERT_EQ(checkpoint({"--export=" + archive()}).code, 0);
  EXPECT_FALSE(fs::exists(archive()));
}

// A checkpoint can take as long as a test needs, all of it inside the scope.
TEST_F(Checkpoint, TakesAsLongAsAsked) {
  host().sim().set_config("checkpoint", {{"duration_ms", 1500}});
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(checkpoint({"--export=" + archive()}).code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
}

// A benchmark asks for as much memory as a real workload dumps: the archive
// is then about that large whatever the compression, and a size that is not a
// byte count fails the checkpoint instead of quietly giving the small one.
TEST_F(Checkpoint, DumpsAsManyIncompressibleBytesAsAsked) {
  constexpr std::uint64_t kPages = 3 << 20;
  host().sim().set_config("checkpoint", {{"pages_bytes", kPages}});
  ASSERT_EQ(checkpoint({"--export=" + archive(), "--compress=zstd"}).code, 0);
  EXPECT_EQ(fs::file_size(outside(static_dir()) + "/checkpoint/pages-1.img"), kPages);
  EXPECT_GT(fs::file_size(archive()), kPages);
  ASSERT_EQ(podman(host(), {"start", kName}).code, 0);

  host().sim().set_config("checkpoint", {{"pages_bytes", "3M"}});
  auto refused = checkpoint({"--export=" + archive()});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("pages_bytes must be a non-negative integer"), std::string::npos) << refused.err;
  EXPECT_EQ(inspect(host(), id_)["State"]["Status"], "running") << "nothing was dumped";
}

}  // namespace
}  // namespace zandrel::testhost::selftest
