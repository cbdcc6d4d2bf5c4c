// Container processes with a chosen image (what /proc/<pid>/maps and environ
// show), several processes in one scope, stats, and Podman nested in a container.
#include "common/control_files.h"
#include "selftest/selftest_support.h"

namespace zandrel::testhost::selftest {
namespace {

using nlohmann::json;

// Fixture giving each test a fresh host named "images" with the base image imported; the helpers
// below create containers and read their processes.
class ContainerProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ZANDREL_REQUIRE_HOST();
    host_ = std::make_unique<Host>(named("images"));
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    image_ = host_->import_image("localhost/base:latest");
  }
  // Creates and starts a container; returns its application's PID.
  int run(const std::string& name) {
    EXPECT_EQ(podman({"create", "--name", name, image_}).code, 0);
    EXPECT_EQ(podman({"start", name}).code, 0);
    // The application's PID comes from the simulator's record for the container.
    return (*host_->sim().container(name))["pid"];
  }
  Host::Run podman(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/podman");
    return host_->run_in_host(args);
  }
  // Reads through the test's own /proc, using a PID as seen from outside the host; an unreadable
  // file gives an empty string.
  std::string read_proc(int pid, const std::string& file) {
    return sim::read_text("/proc/" + std::to_string(pid) + "/" + file).value_or("");
  }
  std::unique_ptr<Host> host_;
  std::string image_;
};

// Each case names a process image and which of the three markers its process must show; the image
// name is also the container's name.
TEST_F(ContainerProcesses, ProcessImageIsWhatMapsAndEnvironShow) {
  struct Case {
    std::string image;
    bool musl, glibc, tunable;
  } cases[] = {{"musl", true, false, false},
               {"glibc", false, true, false},
               {"glibc_rseq", false, true, true},
               {"unidentified", false, false, false}};
  for (const auto& c : cases) {
    // Options are set under the container's name before it is created, so they apply when run
    // starts it.
    host_->sim().set_container_options(c.image, {{"process_image", c.image}});
    int pid = run(c.image);
    std::string maps = read_proc(pid, "maps");
    std::string environ = read_proc(pid, "environ");
    EXPECT_EQ(maps.find("/ld-musl-") != std::string::npos, c.musl) << c.image;
    EXPECT_EQ(maps.find("/libc.so.6") != std::string::npos, c.glibc) << c.image;
    // The explicit length of 36 keeps the trailing NUL, so only a whole environ entry ending at
    // "=0" matches; a constructor reading up to the NUL would drop it.
    EXPECT_EQ(environ.find(std::string("GLIBC_TUNABLES=glibc.pthread.rseq=0\0", 36)) != std::string::npos, c.tunable)
        << c.image;
  }
}

// conmon's command line in Podman's short options, or in conmon's long ones,
// separate or joined with "=", as a test chooses; the name is conmon's.
TEST_F(ContainerProcesses, MonitorCommandLineInEachForm) {
  struct Case {
    std::string form;
    // Each list holds the argv words that carry the ID or the name, with ID and NAME as
    // placeholders.
    std::vector<std::string> cid, name;  // the arguments that carry them
  } cases[] = {
      {"short", {"-c", "ID"}, {"-n", "NAME"}},
      {"long", {"--cid", "ID"}, {"--name", "NAME"}},
      {"equals", {"--cid=ID"}, {"--name=NAME"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const std::string name = "form-" + c.form;
    host_->sim().set_container_options(name, {{"monitor_argv_form", c.form}});
    run(name);
    json record = *host_->sim().container(name);
    const std::string id = record["id"];
    int monitor = record["conmon_pid"];
    // The monitor's command line as a list of argument words.
    auto argv = proc_entries(monitor, "cmdline");
    // Swaps the placeholders for this container's real ID and name, so "--cid=ID" becomes "--cid="
    // followed by the ID.
    auto filled = [&](std::vector<std::string> words) {
      for (auto& w : words) {
        if (auto at = w.find("ID"); at != std::string::npos) w.replace(at, 2, id);
        if (auto at = w.find("NAME"); at != std::string::npos) w.replace(at, 4, name);
      }
      return words;
    };
    for (const auto& words : {filled(c.cid), filled(c.name)})
      EXPECT_NE(std::search(argv.begin(), argv.end(), words.begin(), words.end()), argv.end()) << words[0];
    // Whichever form the command line takes, the process name stays "conmon".
    EXPECT_EQ(proc_file(monitor, "comm"), "conmon\n");
  }
}

TEST_F(ContainerProcesses, SeveralProcessesShareTheScope) {
  // The container runs 70 processes from the glibc image.
  host_->sim().set_container_options("many", {{"process_image", "glibc"}, {"processes", 70}});
  run("many");
  std::string id = (*host_->sim().container("many"))["id"];
  // cgroup.procs lists one PID per line, so its newline count is the number of processes in the
  // scope.
  std::string procs =
      host_->run_in_host({"/bin/cat", "/sys/fs/cgroup/machine.slice/libpod-" + id + ".scope/cgroup.procs"}).out;
  EXPECT_EQ(std::count(procs.begin(), procs.end(), '\n'), 70);
  EXPECT_EQ(podman({"stop", "--time", "5", "many"}).code, 0);
  EXPECT_TRUE(host_->wait_scope_gone(id, false, std::chrono::seconds(10)));
}

TEST_F(ContainerProcesses, StatsAndNestedPodman) {
  // This container gets a Podman of its own inside it.
  host_->sim().set_container_options("parent", {{"podman_inside", true}});
  run("parent");
  auto stats = podman({"stats", "--no-stream", "--format", "json", "parent"});
  ASSERT_EQ(stats.code, 0) << stats.err;
  // The first sample of the single-shot stats; each listed key must hold a string.
  json sample = json::parse(stats.out)[0];
  for (const char* key : {"cpu_percent", "mem_usage", "net_io", "block_io"})
    EXPECT_TRUE(sample[key].is_string()) << key;

  // A Podman inside "parent" has its own store.
  auto inner_image = podman(
      {"--sim-control", "exec", "--user", "0", "--", "parent", "podman", "sim-import-image", "localhost/inner:latest"});
  ASSERT_EQ(inner_image.code, 0) << inner_image.err;
  ASSERT_EQ(podman({"--sim-control", "exec", "--user", "0", "--", "parent", "podman", "create", "--name", "inner",
                    "--label", "org.tolven.brick=b1", trimmed(inner_image.out)})
                .code,
            0);
  json nested =
      json::parse(podman({"exec", "--user", "0", "--", "parent", "podman", "ps", "--all", "--format", "json"}).out);
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0]["Names"], json::array({"inner"}));
  EXPECT_EQ(nested[0]["Labels"]["org.tolven.brick"], "b1");
  json outer = json::parse(podman({"ps", "--all", "--format", "json"}).out);
  // The host's store holds only "parent".
  EXPECT_EQ(outer.size(), 1u) << "the nested container is not in the host's store";
  json inner =
      json::parse(podman({"exec", "--user", "0", "--", "parent", "podman", "container", "inspect", "inner"}).out);
  EXPECT_EQ(inner[0]["Name"], "inner");

  ASSERT_EQ(podman({"stop", "--time", "0", "parent"}).code, 0);
  // Once "parent" is stopped, exec into it fails with 255.
  EXPECT_EQ(podman({"exec", "--user", "0", "--", "parent", "podman", "ps"}).code, 255);
}

// A nested container's monitor records its exit in the store of the Podman
// that started it, one or two levels down; the host's store never holds it.
TEST_F(ContainerProcesses, NestedExitsAreRecordedInTheirOwnStore) {
  using Args = std::vector<std::string>;
  // Nests rest inside one exec per parent, outermost first. With parents {"parent", "middle"} and
  // rest {"ps"}, it builds: exec --user 0 -- parent podman exec --user 0 -- middle podman ps, and
  // then puts --sim-control in front.
  auto through = [&](const Args& parents, Args rest) {
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
      Args outer = {"exec", "--user", "0", "--", *it, "podman"};
      outer.insert(outer.end(), rest.begin(), rest.end());
      rest = std::move(outer);
    }
    rest.insert(rest.begin(), "--sim-control");
    return podman(rest);
  };
  // Both containers get a Podman inside; "middle" is created inside "parent".
  for (const char* parent : {"parent", "middle"}) host_->sim().set_container_options(parent, {{"podman_inside", true}});
  run("parent");
  // The import's words after "--" give the image a command that sleeps for a long time, so
  // containers with no command of their own keep running until something ends them.
  const Args image = {"sim-import-image", "localhost/inner:latest", "--", "/bin/sleep", "1000000"};
  ASSERT_EQ(through({"parent"}, image).code, 0);
  ASSERT_EQ(through({"parent"}, {"create", "--name", "middle", "localhost/inner:latest"}).code, 0);
  ASSERT_EQ(through({"parent"}, {"start", "middle"}).code, 0);
  // The same image is imported again inside "middle", so "deeper" can be created there.
  ASSERT_EQ(through({"parent", "middle"}, image).code, 0);

  struct Case {
    Args parents;
    std::string name;
    Args command;  // empty: the image's
    Args end;      // what ends it, run through the same parents
    int code;
  } cases[] = {
      // The stop finds it exited by itself, or waits until its monitor records that.
      {{"parent"}, "short", {"/bin/sh", "-c", "exit 3"}, {"stop", "--time", "10", "short"}, 3},
      {{"parent"}, "told", {}, {"sim-exit", "told", "5"}, 5},
      {{"parent"}, "stopped", {}, {"stop", "--time", "10", "stopped"}, 143},
      {{"parent", "middle"}, "deeper", {}, {"sim-exit", "deeper", "4"}, 4},
  };
  for (const auto& c : cases) {
    Args create = {"create", "--name", c.name, "localhost/inner:latest"};
    create.insert(create.end(), c.command.begin(), c.command.end());
    ASSERT_EQ(through(c.parents, create).code, 0) << c.name;
    ASSERT_EQ(through(c.parents, {"start", c.name}).code, 0) << c.name;
    auto end = through(c.parents, c.end);
    EXPECT_EQ(end.code, 0) << c.name << ": " << end.err;
    // Parsing without exceptions yields a discarded value on bad output, which the ASSERT below
    // then reports instead of a thrown error.
    json doc = json::parse(through(c.parents, {"container", "inspect", c.name}).out, nullptr, false);
    ASSERT_TRUE(doc.is_array() && doc.size() == 1) << c.name;
    EXPECT_EQ(doc[0]["State"]["Status"], "exited") << c.name;
    EXPECT_EQ(doc[0]["State"]["ExitCode"], c.code) << c.name;
  }
  // None of the nested containers is in the host's store, which holds only "parent".
  json host_store = json::parse(podman({"ps", "--all", "--format", "json"}).out);
  ASSERT_EQ(host_store.size(), 1u);
  EXPECT_EQ(host_store[0]["Names"], json::array({"parent"}));
}

}  // namespace
}  // namespace zandrel::testhost::selftest
