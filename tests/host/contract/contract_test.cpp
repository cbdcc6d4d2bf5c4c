// The lifecycle part of the Podman contract: create, list, inspect, start,
// stop, kill, commit, removal, references and exec.
#include "contract/contract_support.h"

namespace zandrel::testhost::contract {
namespace {

// Checks a container that was created but never started, as both ps and inspect report it: state
// "created", zero PID and zero times, and the universe and creation-operation labels, read from
// the listing and again from Config.
TEST_P(PodmanContract, CreateListInspect) {
  std::string id = create(name_, "sha256:" + image_, {"/bin/sleep", "1000"});
  EXPECT_TRUE(hex64(id)) << id;

  json entry = ps_entry(name_);
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["Id"], id);
  EXPECT_EQ(entry["State"], "created");
  EXPECT_TRUE(entry["Image"].is_string());
  EXPECT_EQ(entry["Labels"]["io.zandrel.universe"], universe_);
  EXPECT_EQ(entry["Labels"]["io.zandrel.creation-operation"], "create-op");
  // Adding one character to the name must find nothing, so ps_entry may not match a name by
  // prefix.
  EXPECT_TRUE(ps_entry(name_ + "x").is_null()) << "names match exactly";

  json doc = inspect(name_);
  EXPECT_EQ(doc["Id"], id);
  EXPECT_EQ(doc["Name"], name_);
  EXPECT_TRUE(utc_timestamp(doc["Created"])) << doc["Created"];
  EXPECT_EQ(doc["Image"], image_);
  EXPECT_TRUE(doc["ImageName"].is_string());
  // The path is the graph root checked further down, then the full 64-digit ID, then "userdata".
  // For a given ID it is ".../overlay-containers/<that ID>/userdata".
  EXPECT_EQ(doc["StaticDir"], "/var/lib/containers/storage/overlay-containers/" + id + "/userdata");
  EXPECT_EQ(doc["Mounts"], json::array());
  EXPECT_EQ(doc["Config"]["Labels"]["io.zandrel.universe"], universe_);
  EXPECT_TRUE(doc["Config"]["StopSignal"].is_string() || doc["Config"]["StopSignal"].is_number_integer());
  EXPECT_EQ(doc["Config"]["Tty"], false);
  EXPECT_EQ(doc["HostConfig"]["NetworkMode"], "none");
  EXPECT_EQ(doc["HostConfig"]["Privileged"], false);
  EXPECT_TRUE(doc["HostConfig"]["LogConfig"]["Type"].is_string());
  const json& state = doc["State"];
  EXPECT_EQ(state["Status"], "created");
  EXPECT_EQ(state["Running"], false);
  EXPECT_EQ(state["Pid"], 0);
  EXPECT_EQ(state["StartedAt"], kZeroTime);
  EXPECT_EQ(state["FinishedAt"], kZeroTime);
  EXPECT_EQ(state["ExitCode"], 0);
  EXPECT_EQ(state["Error"], "");
  // Checkpointed and Restored must be left out of the document rather than set to false.
  // CheckpointedAt stays in it, holding the zero time.
  EXPECT_FALSE(state.contains("Checkpointed")) << "omitted when false";
  EXPECT_FALSE(state.contains("Restored")) << "omitted when false";
  EXPECT_EQ(state["CheckpointedAt"], kZeroTime);

  // This is the sized form of inspect, looked up by full ID rather than by name. It must carry
  // both size fields as integers.
  json sized = inspect(id, true);
  EXPECT_TRUE(sized["SizeRw"].is_number_integer());
  EXPECT_TRUE(sized["SizeRootFs"].is_number_integer());

  auto info = podman({"info", "--format", "{{.Store.GraphRoot}}"});
  EXPECT_EQ(info.out, "/var/lib/containers/storage\n");

  // A missing name exits 125 but still prints an empty JSON array on standard output. A caller
  // that only parses the output would see "no containers" instead of a failure.
  auto missing = podman({"container", "inspect", name_ + "-missing"});
  EXPECT_EQ(missing.code, 125);
  EXPECT_EQ(trimmed(missing.out), "[]");
  auto both = podman({"container", "inspect", name_, name_ + "-missing"});
  EXPECT_EQ(both.code, 125) << "a vanished name fails the whole command";
}

// Takes one container through start, a repeated start, a stop that escalates to SIGKILL, a
// restart, an immediate stop, kills and removal. After each step it checks inspect and ps.
TEST_P(PodmanContract, StartStopAndKill) {
  std::string id = create(name_, "sha256:" + image_, {"/bin/sleep", "1000"});
  auto start = podman({"start", name_});
  EXPECT_EQ(start.code, 0) << start.err;
  json doc = inspect(name_);
  EXPECT_EQ(doc["State"]["Status"], "running");
  EXPECT_EQ(doc["State"]["Running"], true);
  EXPECT_GT(doc["State"]["Pid"].get<int>(), 0);
  EXPECT_GT(doc["State"]["ConmonPid"].get<int>(), 0);
  EXPECT_TRUE(utc_timestamp(doc["State"]["StartedAt"]));
  EXPECT_EQ(ps_entry(name_)["State"], "running");
  // Kept so that a repeated start can be shown to leave StartedAt unchanged, and a later real
  // start to replace it.
  std::string first_start = doc["State"]["StartedAt"];

  EXPECT_EQ(podman({"start", name_}).code, 0) << "starting a running container succeeds";
  EXPECT_EQ(inspect(name_)["State"]["StartedAt"], first_start) << "and changes nothing";

  // Removal of a running container and of an image in use fail with 2.
  EXPECT_EQ(podman({"rm", name_}).code, 2);
  EXPECT_EQ(podman({"image", "rm", image_}).code, 2);

  // Stop that escalates: the application ignores SIGTERM.
  auto stop = podman({"stop", "--time", "1", name_});
  // The application ignores SIGTERM, so with --time 1 stop waits out the second, warns on standard
  // error and then kills.
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_NE(stop.err.find("resorting to SIGKILL"), std::string::npos) << stop.err;
  doc = inspect(name_);
  EXPECT_EQ(doc["State"]["Status"], "exited");
  EXPECT_EQ(doc["State"]["Running"], false);
  EXPECT_EQ(doc["State"]["Pid"], 0);
  // 137 is 128 plus 9, the number of SIGKILL: the status of a process ended by that signal.
  EXPECT_EQ(doc["State"]["ExitCode"], 137);
  EXPECT_TRUE(utc_timestamp(doc["State"]["FinishedAt"]));
  EXPECT_NE(doc["State"]["FinishedAt"], kZeroTime);
  EXPECT_EQ(ps_entry(name_)["State"], "exited");
  EXPECT_EQ(podman({"stop", "--time", "1", name_}).code, 0) << "stopping a stopped container succeeds";

  // A new start changes StartedAt; a stop with --time 0 kills without the warning.
  ASSERT_EQ(podman({"start", name_}).code, 0);
  EXPECT_NE(inspect(name_)["State"]["StartedAt"], first_start);
  // With --time 0 there is no grace period, so no "resorting" warning is printed, yet the exit
  // code is still 137.
  auto now = podman({"stop", "--time", "0", name_});
  EXPECT_EQ(now.code, 0);
  EXPECT_EQ(now.err.find("resorting to SIGKILL"), std::string::npos) << now.err;
  EXPECT_EQ(inspect(name_)["State"]["ExitCode"], 137);

  // Leaving it running means a signal: by name or by number.
  for (const char* signal : {"KILL", "9"}) {
    // Each pass restarts the container, because the pass before left it exited. This lets the
    // signal name and the signal number be tested on the same container.
    ASSERT_EQ(podman({"start", name_}).code, 0);
    auto kill = podman({"kill", "--signal", signal, name_});
    EXPECT_EQ(kill.code, 0) << kill.err;
    // The exit is recorded after kill returns; stop waits for it and changes nothing more.
    EXPECT_EQ(podman({"stop", "--time", "10", name_}).code, 0);
    EXPECT_EQ(inspect(name_)["State"]["Status"], "exited");
  }
  // After the loop the container has exited, so even a valid signal is refused with 125. An
  // unknown signal name gets the same code.
  EXPECT_EQ(podman({"kill", "--signal", "KILL", name_}).code, 125) << "only running containers";
  EXPECT_EQ(podman({"kill", "--signal", "NOSUCH", name_}).code, 125);

  // Removal by full ID succeeds once the container is stopped. Repeating it exits 1 (not found),
  // which differs from the 2 for a refusal by state. Starting the removed name gives 125.
  auto rm = podman({"rm", id});
  EXPECT_EQ(rm.code, 0) << rm.err;
  EXPECT_TRUE(ps_entry(name_).is_null());
  EXPECT_EQ(podman({"rm", id}).code, 1);
  EXPECT_EQ(podman({"start", name_}).code, 125);
}

// Commits a created container to a tagged image with three extra labels. It then creates a clone
// from that image to see what carries over, and checks that removing the image is refused while
// the clone uses it.
TEST_P(PodmanContract, CommitCloneAndImageRemoval) {
  std::string source = create(name_, "sha256:" + image_, {"/bin/sleep", "1000"});
  // For a universe starting "6a0de3c2", op is "clone-6a0de3c2" and ref is
  // "localhost/zandrel-clone:clone-6a0de3c2". op is used both as the tag and as a label value.
  std::string op = "clone-" + universe_.substr(0, 8);
  std::string ref = "localhost/zandrel-clone:" + op;
  auto commit = podman({"commit", "--pause=false", "--change", "LABEL io.zandrel.snapshot-for=" + universe_, "--change",
                        "LABEL io.zandrel.snapshot-operation=" + op, "--change",
                        "LABEL io.zandrel.snapshot-source-container=" + source, source, ref});
  ASSERT_EQ(commit.code, 0) << commit.err;
  // commit prints the image ID on its last line, perhaps with a "sha256:" prefix. The prefix is
  // stripped so that the hex64 check and image_entry see the bare 64-digit ID.
  std::string snapshot = last_line(commit.out);
  if (snapshot.rfind("sha256:", 0) == 0) snapshot = snapshot.substr(7);
  // Pushed onto images_made_ before the ASSERT below, which would otherwise end the test first.
  images_made_.push_back(snapshot);
  ASSERT_TRUE(hex64(snapshot)) << commit.out;

  json entry = image_entry(snapshot);
  ASSERT_TRUE(entry.is_object());
  EXPECT_TRUE(entry["Names"].is_array());
  EXPECT_NE(std::find(entry["Names"].begin(), entry["Names"].end(), ref), entry["Names"].end());
  const json& labels = entry["Labels"];
  EXPECT_EQ(labels["io.zandrel.universe"], universe_) << "the container's labels come along";
  EXPECT_EQ(labels["io.zandrel.creation-operation"], "create-op");
  EXPECT_EQ(labels["io.zandrel.snapshot-for"], universe_);
  EXPECT_EQ(labels["io.zandrel.snapshot-operation"], op);
  EXPECT_EQ(labels["io.zandrel.snapshot-source-container"], source);
  json base = image_entry(image_);
  EXPECT_TRUE(base["Labels"].is_null()) << "an image without labels";

  // A clone from the bare snapshot ID, with no command: labels and command inherited.
  std::string clone_universe = universe_.substr(0, 35) + (universe_.back() == '0' ? "1" : "0");
  std::string clone_name = "zandrel-" + clone_universe;
  // No command follows the snapshot ID, so Cmd must come from the image. The two labels given here
  // override the inherited ones, while snapshot-for still comes from the image.
  auto clone =
      podman({"create", "--pull=never", "--network=none", "--name", clone_name, "--label",
              "io.zandrel.universe=" + clone_universe, "--label", "io.zandrel.creation-operation=" + op, snapshot});
  // Recorded before the ASSERT, like the image above.
  containers_made_.push_back(clone_name);
  ASSERT_EQ(clone.code, 0) << clone.err;
  json doc = inspect(clone_name);
  EXPECT_EQ(doc["Image"], snapshot);
  EXPECT_EQ(doc["Config"]["Labels"]["io.zandrel.universe"], clone_universe);
  EXPECT_EQ(doc["Config"]["Labels"]["io.zandrel.snapshot-for"], universe_);
  EXPECT_EQ(doc["Config"]["Cmd"], json::array({"/bin/sleep", "1000"}));
  EXPECT_EQ(doc["Mounts"], json::array());

  EXPECT_EQ(podman({"image", "rm", ref}).code, 2) << "in use by the clone";
  // Only after the clone is gone can the tagged image be removed.
  ASSERT_EQ(podman({"rm", clone_name}).code, 0);
  auto rm = podman({"image", "rm", ref});
  EXPECT_EQ(rm.code, 0) << rm.err;
  EXPECT_TRUE(image_entry(snapshot).is_null());
  EXPECT_EQ(podman({"image", "rm", ref}).code, 1) << "not known any more";
}

// Podman resolves a reference as a full ID first, then as a name, then as a
// unique ID prefix; a container may be named with another's ID or prefix. Every
// command the daemon sends with a reference resolves it the same way.
TEST_P(PodmanContract, ReferencesResolveAsIdThenNameThenPrefix) {
  // a is named name_, b is named with a's full ID, and c is named with the first 12 characters of
  // b's ID. Each carries its own test label, so the commit below shows which container a command
  // reached.
  const std::string a = create(name_, "sha256:" + image_, {"/bin/sleep", "1000"}, "io.zandrel.test=a");
  const std::string b = create(a, "sha256:" + image_, {"/bin/sleep", "1000"}, "io.zandrel.test=b");
  const std::string c = create(b.substr(0, 12), "sha256:" + image_, {"/bin/sleep", "1000"}, "io.zandrel.test=c");
  ASSERT_TRUE(hex64(a) && hex64(b) && hex64(c));
  // Removal by ID, so that teardown cannot take one for the other.
  containers_made_.insert(containers_made_.begin(), {a, b, c});

  // Pairs of reference and expected ID. a's full ID resolves as an ID before it can match b's
  // name. b's 12-character prefix matches c's name before it can match b's prefix. The other
  // prefixes name nothing, so they resolve as prefixes.
  const std::pair<std::string, std::string> refs[] = {
      {a, a}, {name_, a}, {b, b}, {b.substr(0, 12), c}, {a.substr(0, 12), a}, {c.substr(0, 12), c}};
  for (const auto& [ref, id] : refs) EXPECT_EQ(inspect(ref)["Id"], id) << ref;

  // The lookup goes by whatever reference is passed, so status(a) and status(b) both depend on the
  // resolution order being tested.
  auto status = [&](const std::string& id) { return inspect(id)["State"]["Status"]; };
  ASSERT_EQ(podman({"start", a}).code, 0);
  EXPECT_EQ(status(a), "running");
  EXPECT_EQ(status(b), "created");
  // exec, stats and commit all receive a's full ID. b stays "created", stats reports name_, and
  // the commit carries label "a", which together show that each reached a and not b.
  EXPECT_EQ(podman({"exec", "--user", "0", "--", a, "/bin/true"}).code, 0);
  auto stats = podman({"stats", "--no-stream", "--format", "json", a});
  ASSERT_EQ(stats.code, 0) << stats.err;
  EXPECT_EQ(json::parse(stats.out, nullptr, false)[0]["name"], name_);

  auto commit = podman({"commit", "--pause=false", a, "localhost/zandrel-contract-commit:" + universe_.substr(0, 8)});
  ASSERT_EQ(commit.code, 0) << commit.err;
  std::string snapshot = last_line(commit.out);
  if (snapshot.rfind("sha256:", 0) == 0) snapshot = snapshot.substr(7);
  images_made_.push_back(snapshot);
  EXPECT_EQ(image_entry(snapshot)["Labels"]["io.zandrel.test"], "a");

  // The stop, the restart, and the kill followed by stop all go by a's ID, and b must stay
  // "created" throughout.
  ASSERT_EQ(podman({"stop", "--time", "0", a}).code, 0);
  EXPECT_EQ(status(a), "exited");
  ASSERT_EQ(podman({"start", a}).code, 0);
  ASSERT_EQ(podman({"kill", "--signal", "KILL", a}).code, 0);
  ASSERT_EQ(podman({"stop", "--time", "10", a}).code, 0);
  EXPECT_EQ(status(a), "exited");
  EXPECT_EQ(status(b), "created");

  // Both refuse, each naming what it found.
  auto checkpoint = podman({"container", "checkpoint", a});
  // The restore message names a's own static directory, which shows the ID resolved to a.
  EXPECT_EQ(checkpoint.code, 125);
  EXPECT_EQ(checkpoint.err, "Error: \"exited\" is not running, cannot checkpoint: container state improper\n");
  auto restore = podman({"container", "restore", a});
  EXPECT_EQ(restore.code, 125);
  EXPECT_EQ(restore.err,
            "Error: a complete checkpoint for this container cannot be found, cannot restore: stat "
            "/var/lib/containers/storage/overlay-containers/" +
                a + "/userdata/checkpoint/inventory.img: no such file or directory\n");

  // The first rm removes a by ID. The same text then resolves as b's name, so the second rm
  // removes b, after which b's own ID is unknown. c still resolves by its ID.
  ASSERT_EQ(podman({"rm", a}).code, 0);
  EXPECT_EQ(inspect(a)["Id"], b) << "with the ID gone, the same text is a name";
  ASSERT_EQ(podman({"rm", a}).code, 0);
  EXPECT_EQ(podman({"container", "inspect", b}).code, 125);
  EXPECT_EQ(inspect(c)["Id"], c);
}

// Creates containers until two IDs share their first hex digit. It then checks that this one-digit
// prefix is refused by every command with the same message and nothing on standard output, and
// that no container changed.
TEST_P(PodmanContract, AnAmbiguousPrefixIsRefusedByEveryCommand) {
  // Containers until two of them share the first digit of their IDs.
  std::map<char, int> seen;
  std::string prefix;
  // There are only 16 hex digits, so among 17 containers two must share a first digit. The loop
  // can therefore never end without a prefix.
  for (int i = 0; prefix.empty() && i < 17; ++i) {
    std::string id = create(name_ + "-" + std::to_string(i), "sha256:" + image_, {"/bin/sleep", "1000"});
    ASSERT_TRUE(hex64(id));
    // seen counts first digits. The second hit on one digit sets prefix, which ends the loop.
    if (++seen[id[0]] == 2) prefix = id.substr(0, 1);
  }
  ASSERT_FALSE(prefix.empty());
  const std::string refused = "more than one result for container ID " + prefix + ": container already exists\n";
  const std::vector<std::string> commands[] = {
      {"container", "inspect", prefix},
      {"container", "inspect", name_ + "-0", prefix},
      {"start", prefix},
      {"stop", "--time", "0", prefix},
      {"kill", "--signal", "KILL", prefix},
      {"rm", prefix},
      {"rm", "--force", "--time", "0", prefix},
      {"commit", "--pause=false", prefix, "localhost/zandrel-contract-commit:" + universe_.substr(0, 8)},
      {"exec", "--user", "0", "--", prefix, "/bin/true"},
      {"container", "checkpoint", prefix},
      {"container", "restore", prefix},
  };
  for (const auto& args : commands) {
    auto r = podman(args);
    EXPECT_EQ(r.code, 125) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, "Error: " + refused) << args[0];
  }
  // stats refuses too, but it puts its own lead-in before the shared message.
  auto stats = podman({"stats", "--no-stream", "--format", "json", prefix});
  EXPECT_EQ(stats.code, 125);
  EXPECT_EQ(stats.err,
            "Error: unable to get list of containers: unable to look up container " + prefix + ": " + refused);
  // The total of the counts is the number of containers created. For example, a repeat found at i
  // = 5 gives 6, named "-0" to "-5".
  int made = 0;
  for (const auto& [digit, count] : seen) made += count;
  for (int i = 0; i < made; ++i)
    EXPECT_EQ(ps_entry(name_ + "-" + std::to_string(i))["State"], "created") << "untouched by the refusals";
}

// A container's image decides what an exec session finds: the test image has a
// shell but no Podman.
TEST_P(PodmanContract, ExecFindsOnlyWhatTheImageHolds) {
  create(name_, "sha256:" + image_, {"/bin/sleep", "1000"});
  ASSERT_EQ(podman({"start", name_}).code, 0);
  // Builds the runtime's full standard error for a command it cannot run. The reason differs
  // between a bare name searched in $PATH and an absolute path that does not exist.
  auto not_found = [](const std::string& command, const std::string& why) {
    return "Error: runc: exec failed: unable to start container process: exec: \"" + command + "\": " + why +
           ": OCI runtime attempted to invoke a command that was not found\n";
  };
  // Each case is a command and the exact exit code and output it must give. The shell's own exit
  // status of 7 must pass through unchanged, while a command that is not found gives 127.
  struct Case {
    std::vector<std::string> command;
    int code;
    std::string out, err;
  } cases[] = {
      {{"/bin/sh", "-c", "echo inside; exit 7"}, 7, "inside\n", ""},
      {{"podman", "ps", "--all", "--format", "json"},
       127,
       "",
       not_found("podman", "executable file not found in $PATH")},
      {{"/usr/bin/podman", "ps"},
       127,
       "",
       not_found("/usr/bin/podman", "stat /usr/bin/podman: no such file or directory")},
      {{"zandrel-no-such-tool"}, 127, "", not_found("zandrel-no-such-tool", "executable file not found in $PATH")},
  };
  for (const auto& c : cases) {
    // "--" ends exec's own options, so arguments such as "-c" reach the command inside the
    // container.
    std::vector<std::string> args = {"exec", "--user", "0", "--", name_};
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto r = podman(args);
    EXPECT_EQ(r.code, c.code) << c.command[0];
    EXPECT_EQ(r.out, c.out) << c.command[0];
    EXPECT_EQ(r.err, c.err) << c.command[0];
  }
  ASSERT_EQ(podman({"stop", "--time", "0", name_}).code, 0);
  // Exec on a stopped container is refused before any command is looked up.
  auto stopped = podman({"exec", "--user", "0", "--", name_, "podman", "ps"});
  EXPECT_EQ(stopped.code, 255) << "not Podman's usual 125";
  EXPECT_EQ(stopped.err, "Error: can only create exec sessions on running containers: container state improper\n");
}

// Runs every test twice. Parameter false is named "Simulator" and true is named "RealPodman", and
// the name becomes the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Both, PodmanContract, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "RealPodman" : "Simulator"); });

}  // namespace
}  // namespace zandrel::testhost::contract
