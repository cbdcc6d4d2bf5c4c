// The checkpoint and restore part of the Podman contract. CRIU cannot run on
// this machine, so the real side runs what fails before it or without it:
// the flag refusals, the CRIU lookup, and an import's reading of an archive.
#include "contract/contract_support.h"

namespace zandrel::testhost::contract {
namespace {

class CheckpointContract : public PodmanContract {
 protected:
  // The container's directory, reached from the test.
  fs::path static_dir(const std::string& id) const {
    fs::path inside = fs::path("/var/lib/containers/storage/overlay-containers") / id / "userdata";
    return real() ? inside : host_->root() / "storage/overlay-containers" / id / "userdata";
  }
  // A container whose directory holds config.dump and spec.dump as an
  // exporting checkpoint leaves them: Podman writes them before it looks for
  // CRIU, so a checkpoint without CRIU on the PATH leaves them on both sides.
  std::string checkpointed_container() {
    std::string id = create(name_, "sha256:" + image_, {"/bin/sleep", "1000"});
    EXPECT_EQ(podman({"start", name_}).code, 0);
    auto r = podman({"container", "checkpoint", "--export=" + (host_->root() / "never.tar.zst").string(), id},
                    {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.err, "Error: checkpoint/restore requires at least CRIU 31100\n");
    return id;
  }
};

// Refusals before anything is done, with Podman's texts and exit status 125.
TEST_P(CheckpointContract, RefusesAsPodmanDoes) {
  const std::string see_checkpoint = "\nSee 'podman container checkpoint --help'\n";
  const std::string see_restore = "\nSee 'podman container restore --help'\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"container", "checkpoint", "--bogus", name_}, "Error: unknown flag: --bogus" + see_checkpoint},
      {{"container", "checkpoint", "-kx", name_}, "Error: unknown shorthand flag: 'x' in -x" + see_checkpoint},
      {{"container", "checkpoint", "--export"}, "Error: flag needs an argument: --export" + see_checkpoint},
      {{"container", "checkpoint", "-e"}, "Error: flag needs an argument: 'e' in -e" + see_checkpoint},
      {{"container", "checkpoint", "--keep=maybe", name_},
       "Error: invalid argument \"maybe\" for \"-k, --keep\" flag: strconv.ParseBool: parsing \"maybe\": invalid "
       "syntax" +
           see_checkpoint},
      {{"container", "checkpoint", "--compress=zstd", name_}, "Error: --compress can only be used with --export\n"},
      {{"container", "checkpoint", "--compress=lz4", "--export=/tmp/zandrel-never.tar", name_},
       "Error: selected compression algorithm (\"lz4\") not supported. Please select one from: gzip, none, zstd\n"},
      {{"container", "checkpoint"}, "Error: you must provide at least one name or id\n"},
      {{"container", "restore", "--bogus", name_}, "Error: unknown flag: --bogus" + see_restore},
      {{"container", "restore", "--import"}, "Error: flag needs an argument: --import" + see_restore},
      {{"container", "restore", "--name", "x", name_}, "Error: --name can only be used with image or --import\n"},
      {{"container", "restore", "--ignore-rootfs", name_},
       "Error: --ignore-rootfs can only be used with image or --import\n"},
      {{"container", "restore"}, "Error: you must provide at least one name or id\n"},
      {{"checkpoint", name_},
       "Error: unrecognized command `podman checkpoint`\nTry 'podman --help' for more information\n"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    auto r = podman(c.args);
    EXPECT_EQ(r.code, 125);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Podman looks for CRIU through its PATH before it does anything else.
TEST_P(CheckpointContract, NeedsCriuOnThePath) {
  std::string id = create(name_, "sha256:" + image_, {"/bin/sleep", "1000"});
  ASSERT_EQ(podman({"start", name_}).code, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"container", "checkpoint", "--export=/tmp/zandrel-never.tar.zst", id},
        std::vector<std::string>{"container", "restore", "--keep", id}}) {
    auto r = podman(args, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.code, 125) << args[1];
    EXPECT_EQ(r.err, "Error: checkpoint/restore requires at least CRIU 31100\n") << args[1];
  }
  EXPECT_EQ(inspect(id)["State"]["Status"], "running");
}

// The import reads an archive twice under TMPDIR (for the runtime, then for
// spec.dump and config.dump), takes a relative path from its working
// directory, and leaves the container it created when the checkpoint itself
// is missing.
TEST_P(CheckpointContract, ImportReadsTheArchiveAsPodmanDoes) {
  std::string source = checkpointed_container();
  const fs::path dumps = static_dir(source);
  ASSERT_TRUE(fs::exists(dumps / "config.dump") && fs::exists(dumps / "spec.dump"));
  json config = json::parse(sim::read_text(dumps / "config.dump").value_or("{}"));
  EXPECT_EQ(config["createNetNS"], false) << "written whatever its value";
  EXPECT_EQ(config["runtime"], "runc");
  EXPECT_EQ(config["id"], source);
  const fs::path work = host_->root() / "archives", tmp = host_->root() / "tmp";
  fs::create_directories(work / "files");
  fs::create_directories(tmp);
  for (const char* file : {"config.dump", "spec.dump"}) fs::copy_file(dumps / file, work / "files" / file);
  auto pack = [&](const std::string& name, std::vector<std::string> files) {
    std::vector<std::string> argv = {"/usr/bin/tar",        "--zstd", "-C", (work / "files").string(), "-cf",
                                     (work / name).string()};
    argv.insert(argv.end(), files.begin(), files.end());
    EXPECT_EQ(sim::run_quietly(argv), 0);
    return (work / name).string();
  };
  const std::string config_only = pack("config-only.tar.zst", {"config.dump"});
  const std::string spec_only = pack("spec-only.tar.zst", {"spec.dump"});
  const std::string no_checkpoint = pack("no-checkpoint.tar.zst", {"config.dump", "spec.dump"});
  sim::overwrite_in_place(work / "not-an-archive", "hello\n");
  const std::string missing = (work / "missing.tar.zst").string();
  const std::string runtime = "Error: failed extracting runtime information from ";
  const std::string temp = escaped(tmp.string()) + "/checkpoint[0-9]+";
  const std::string imported = name_ + "-imported";
  containers_made_.push_back(imported);
  struct Case {
    std::string archive, tmpdir, dir, err_pattern;
  } cases[] = {
      {missing, tmp.string(), "",
       escaped(runtime + missing + ": failed to open checkpoint archive " + missing + " for import: open " + missing +
               ": no such file or directory\n")},
      {(work / "not-an-archive").string(), tmp.string(), "",
       escaped(runtime + (work / "not-an-archive").string() + ": unpacking of checkpoint archive " +
               (work / "not-an-archive").string() + " failed: unexpected EOF\n")},
      {config_only, (host_->root() / "no-such-tmp").string(), "",
       escaped(runtime + config_only + ": stat " + (host_->root() / "no-such-tmp").string() +
               ": no such file or directory\n")},
      {spec_only, tmp.string(), "",
       escaped(runtime + spec_only + ": failed to read ") + temp + "/config\\.dump: open " + temp +
           "/config\\.dump: no such file or directory\n"},
      {config_only, tmp.string(), "",
       "Error: failed to read " + temp + "/spec\\.dump: open " + temp + "/spec\\.dump: no such file or directory\n"},
      {"no-checkpoint.tar.zst", tmp.string(), work.string(),
       escaped("Error: a complete checkpoint for this container cannot be found, cannot restore: stat "
               "/var/lib/containers/storage/overlay-containers/") +
           "[0-9a-f]{64}" + escaped("/userdata/checkpoint/inventory.img: no such file or directory\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    auto r =
        podman({"container", "restore", "--import=" + c.archive, "--name", imported}, {"TMPDIR=" + c.tmpdir}, c.dir);
    EXPECT_EQ(r.code, 125);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err_pattern))) << r.err;
    EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary directories are removed";
  }
  // Only the last one got as far as creating the container, and left it.
  json left = ps_entry(imported);
  ASSERT_TRUE(left.is_object());
  EXPECT_EQ(left["State"], "created");
  EXPECT_NE(left["Id"], source);
}

INSTANTIATE_TEST_SUITE_P(Both, CheckpointContract, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "RealPodman" : "Simulator"); });

}  // namespace
}  // namespace zandrel::testhost::contract
