// The Podman simulator against the shapes real Podman 4.3.1 prints, through the
// same command lines the daemon uses.
#include "selftest/selftest_support.h"

namespace zandrel::testhost::selftest {
namespace {

using nlohmann::json;

// Fixture giving each test its own simulated host named "simpodman" with one imported image; tests
// call the simulator's podman directly and compare what it prints with Podman's shapes.
class SimPodman : public ::testing::Test {
 protected:
  void SetUp() override {
    // When the host is unavailable this skips the test instead of failing it, and returns from
    // SetUp so nothing below runs.
    ZANDREL_REQUIRE_HOST();
    host_ = std::make_unique<Host>(named("simpodman"));
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    // The image's label from.image=yes is later expected on containers and committed images alike,
    // and the long sleep keeps a started container running until a test stops it.
    image_ = host_->import_image("localhost/base:latest", {{"from.image", "yes"}}, {"/bin/sleep", "1000000"});
    // A 64-character ID is needed because create refers to the image as "sha256:" plus this ID.
    ASSERT_EQ(image_.size(), 64u);
  }
  // Unlike the shared podman helper, this adds no runtime PATH or env assignments, only
  // /usr/bin/podman before the arguments; args is taken by value so the caller's vector is
  // untouched.
  Host::Run podman(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/podman");
    return host_->run_in_host(args);
  }
  // Parsing without exceptions means unparseable output or an empty array yields a null json, so a
  // failed inspect makes the following expectations fail rather than throw.
  json inspect(const std::string& name) {
    auto r = podman({"container", "inspect", name});
    json docs = json::parse(r.out, nullptr, false);
    return docs.is_array() && !docs.empty() ? docs[0] : json();
  }
  // Any command words go after the image reference and replace the image's command; the trimmed
  // stdout, the new ID on success, is returned even when the non-fatal expectation on the exit
  // code fails.
  std::string create(const std::string& name, std::vector<std::string> command = {}) {
    std::vector<std::string> args = {"create", "--pull=never", "--network=none",        "--name",
                                     name,     "--label",      "io.zandrel.universe=U", "sha256:" + image_};
    args.insert(args.end(), command.begin(), command.end());
    auto r = podman(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return trimmed(r.out);
  }
  std::unique_ptr<Host> host_;
  std::string image_;
};

// One container walked through created, running, exited and removed, checking each stage.
TEST_F(SimPodman, CreateStartStopRemoveWithPodmanShapes) {
  std::string id = create("zandrel-a");
  ASSERT_EQ(id.size(), 64u);

  json ps = json::parse(podman({"ps", "--all", "--format", "json"}).out);
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0]["Id"], id);
  EXPECT_EQ(ps[0]["Names"], json::array({"zandrel-a"}));
  EXPECT_EQ(ps[0]["State"], "created");
  EXPECT_EQ(ps[0]["Image"], "sha256:" + image_);
  // The container's labels merge the image's from.image with the universe label given at create.
  EXPECT_EQ(ps[0]["Labels"], json({{"from.image", "yes"}, {"io.zandrel.universe", "U"}}));

  json doc = inspect("zandrel-a");
  EXPECT_EQ(doc["State"]["Status"], "created");
  // A container never started reports the zero time, and after start it must differ from it.
  EXPECT_EQ(doc["State"]["StartedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(doc["Image"], image_);
  EXPECT_EQ(doc["Config"]["StopSignal"], "SIGTERM");
  EXPECT_EQ(doc["HostConfig"]["NetworkMode"], "none");
  EXPECT_EQ(doc["Mounts"], json::array());
  // StaticDir is the userdata directory under the overlay-containers store that tests read restore
  // logs and checkpoints from.
  EXPECT_EQ(doc["StaticDir"], "/var/lib/containers/storage/overlay-containers/" + id + "/userdata");
  EXPECT_FALSE(doc["State"].contains("Checkpointed")) << "Podman omits it when false";
  std::string created = doc["Created"];
  EXPECT_EQ(created.back(), 'Z');

  auto start = podman({"start", "zandrel-a"});
  EXPECT_EQ(start.code, 0);
  EXPECT_EQ(start.out, "zandrel-a\n");
  doc = inspect("zandrel-a");
  EXPECT_EQ(doc["State"]["Status"], "running");
  EXPECT_TRUE(doc["State"]["Running"]);
  // The application PID is kept so that, after stop, the process itself can be shown to be gone.
  int pid = doc["State"]["Pid"];
  EXPECT_TRUE(alive(pid));
  EXPECT_GT(doc["State"]["ConmonPid"].get<int>(), 0);
  EXPECT_EQ(doc["State"]["CgroupPath"], "/machine.slice/libpod-" + id + ".scope");
  std::string started = doc["State"]["StartedAt"];
  EXPECT_NE(started, "0001-01-01T00:00:00Z");
  EXPECT_EQ(started.back(), 'Z');

  // A container that is running cannot be removed (exit 2), nor its image (exit 2).
  EXPECT_EQ(podman({"rm", "zandrel-a"}).code, 2);
  EXPECT_EQ(podman({"image", "rm", image_}).code, 2);

  auto stop = podman({"stop", "--time", "10", "zandrel-a"});
  EXPECT_EQ(stop.code, 0);
  // The sleep honours SIGTERM within the 10 seconds, so no escalation message appears and the exit
  // code is 143, that is 128 + 15.
  EXPECT_EQ(stop.err.find("resorting to SIGKILL"), std::string::npos);
  doc = inspect("zandrel-a");
  EXPECT_EQ(doc["State"]["Status"], "exited");
  EXPECT_EQ(doc["State"]["ExitCode"], 143);
  EXPECT_EQ(doc["State"]["Pid"], 0);
  EXPECT_FALSE(alive(pid));

  EXPECT_EQ(podman({"rm", "zandrel-a"}).code, 0);
  // rm also deletes the container's directory under the host root's storage.
  EXPECT_FALSE(std::filesystem::exists(host_->root() / "storage/overlay-containers" / id));
  EXPECT_EQ(podman({"ps", "--all", "--format", "json"}).out, "[]\n");
}

TEST_F(SimPodman, StopEscalatesOnlyWhenTheSignalIsIgnored) {
  // Options are keyed by name and set before create, so only "stubborn" ignores SIGTERM; stop then
  // waits its 1 second and kills, giving 137, that is 128 + 9.
  host_->sim().set_container_options("stubborn", {{"ignore_term", true}});
  create("stubborn");
  create("plain");
  ASSERT_EQ(podman({"start", "stubborn"}).code, 0);
  ASSERT_EQ(podman({"start", "plain"}).code, 0);

  auto stop = podman({"stop", "--time", "1", "stubborn"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_NE(stop.err.find("StopSignal SIGTERM failed to stop container stubborn in 1 seconds, "
                          "resorting to SIGKILL"),
            std::string::npos)
      << stop.err;
  EXPECT_EQ(inspect("stubborn")["State"]["ExitCode"], 137);

  // --time 0 kills at once and says nothing.
  auto now = podman({"stop", "--time", "0", "plain"});
  EXPECT_EQ(now.code, 0);
  EXPECT_EQ(now.err, "");
  EXPECT_EQ(inspect("plain")["State"]["ExitCode"], 137);
}

TEST_F(SimPodman, KillAndErrorsExitLikePodman) {
  create("k");
  // Each case pairs a command with Podman's exit code and the start of its stderr.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"kill", "--signal", "TERM", "k"}, 125, "Error: can only kill running containers."},
      {{"start", "nosuch"}, 125, "Error: no container with name or ID \"nosuch\" found"},
      {{"rm", "nosuch"}, 1, "Error: no container with name or ID \"nosuch\" found"},
      {{"container", "inspect", "nosuch"}, 125, "Error: inspecting object: no such container nosuch"},
      {{"image", "rm", "localhost/none:x"}, 1, "Error: localhost/none:x: image not known"},
      {{"create", "--name", "k", "sha256:" + image_},
       125,
       "Error: creating container storage: the container name \"k\" is already in use"},
      {{"commit", "--pause=false", "k", "localhost/zandrel-clone:-bad"}, 125, "Error: invalid reference format"},
  };
  for (const auto& c : cases) {
    auto r = podman(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << r.err;
    // rfind with position 0 matches only at the start, so stderr must begin with the expected text
    // but may continue after it.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  ASSERT_EQ(podman({"start", "k"}).code, 0);
  // k must be running here; an unknown signal name fails with 125, while the number 9 is accepted
  // and the container name is printed.
  EXPECT_EQ(podman({"kill", "--signal", "BOGUS", "k"}).code, 125);
  auto kill = podman({"kill", "--signal", "9", "k"});
  EXPECT_EQ(kill.code, 0);
  EXPECT_EQ(kill.out, "k\n");
}

TEST_F(SimPodman, CommitCopiesTheContainersLabelsIntoTheImage) {
  std::string id = create("src", {"/bin/sleep", "5"});
  auto commit = podman({"commit", "--pause=false", "--change", "LABEL io.zandrel.snapshot-for=T", "--change",
                        "LABEL io.zandrel.snapshot-operation=op", id, "localhost/zandrel-clone:op"});
  ASSERT_EQ(commit.code, 0) << commit.err;
  // The trimmed commit output is the new image's ID, used to find its entry in the image list.
  std::string snapshot = trimmed(commit.out);
  json images = json::parse(podman({"images", "--all", "--format", "json"}).out);
  json entry;
  for (const auto& i : images)
    if (i["Id"] == snapshot) entry = i;
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["Names"], json::array({"localhost/zandrel-clone:op"}));
  // The image's labels are the union of the base image's label, the container's label and both
  // --change labels.
  EXPECT_EQ(entry["Labels"], json({{"from.image", "yes"},
                                   {"io.zandrel.snapshot-for", "T"},
                                   {"io.zandrel.snapshot-operation", "op"},
                                   {"io.zandrel.universe", "U"}}));

  // A clone from the bare snapshot ID inherits its labels and command.
  ASSERT_EQ(podman({"create", "--pull=never", "--network=none", "--name", "clone", "--label", "io.zandrel.universe=V",
                    snapshot})
                .code,
            0);
  json clone = inspect("clone");
  EXPECT_EQ(clone["Config"]["Labels"]["io.zandrel.universe"], "V");
  EXPECT_EQ(clone["Config"]["Labels"]["io.zandrel.snapshot-for"], "T");
  EXPECT_EQ(clone["Config"]["Cmd"], json::array({"/bin/sleep", "5"}));
  EXPECT_EQ(clone["ImageName"], "localhost/zandrel-clone:op");

  // The image cannot be removed while the clone uses it; once the clone is gone, removal prints an
  // Untagged line and then a Deleted line with the ID.
  EXPECT_EQ(podman({"image", "rm", "localhost/zandrel-clone:op"}).code, 2) << "in use by the clone";
  ASSERT_EQ(podman({"rm", "clone"}).code, 0);
  auto rm = podman({"image", "rm", "localhost/zandrel-clone:op"});
  EXPECT_EQ(rm.code, 0);
  EXPECT_EQ(rm.out, "Untagged: localhost/zandrel-clone:op\nDeleted: " + snapshot + "\n");
}

TEST_F(SimPodman, StopSignalIsANumberWhenAsked) {
  // Set before create so the new container reports its stop signal as the number 15 instead of
  // "SIGTERM".
  host_->sim().set_config("stop_signal_format", "number");
  create("n");
  EXPECT_EQ(inspect("n")["Config"]["StopSignal"], 15);
}

// This machine's runtime and cgroup manager unless a test chooses others
// (the contract checks the defaults against the real Podman).
TEST_F(SimPodman, RuntimeAndCgroupManagerCanBeChosen) {
  host_->sim().set_config("oci_runtime", "crun");
  host_->sim().set_config("cgroup_manager", "systemd");
  create("chosen");
  json doc = inspect("chosen");
  EXPECT_EQ(doc["OCIRuntime"], "crun");
  EXPECT_EQ(doc["HostConfig"]["CgroupManager"], "systemd");
  EXPECT_EQ(podman({"info", "--format", "{{.Host.OCIRuntime.Name}}"}).out, "crun\n");
  ASSERT_EQ(podman({"start", "chosen"}).code, 0);
  // The monitor's command line, read from /proc, must name the chosen runtime's binary.
  auto argv = proc_entries(inspect("chosen")["State"]["ConmonPid"], "cmdline");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "/usr/bin/crun"), argv.end());
}

TEST_F(SimPodman, ApplicationExitIsRecordedByTheMonitor) {
  create("short", {"/bin/sh", "-c", "exit 3"});
  ASSERT_EQ(podman({"start", "short"}).code, 0);
  // The monitor records the exit; wait for it through the store.
  ASSERT_TRUE(host_->wait_container_status("short", "exited", std::chrono::seconds(10)));
  json doc = inspect("short");
  EXPECT_EQ(doc["State"]["Status"], "exited");
  EXPECT_EQ(doc["State"]["ExitCode"], 3);
  EXPECT_NE(doc["State"]["FinishedAt"], "0001-01-01T00:00:00Z");

  create("long");
  ASSERT_EQ(podman({"start", "long"}).code, 0);
  // The default command sleeps 1000000 seconds, so this container is made to exit with code 0
  // through the host, and the call must succeed.
  ASSERT_TRUE(host_->exit_container("long", 0));
  EXPECT_EQ(inspect("long")["State"]["Status"], "exited");
  EXPECT_EQ(inspect("long")["State"]["ExitCode"], 0);
}

}  // namespace
}  // namespace zandrel::testhost::selftest
