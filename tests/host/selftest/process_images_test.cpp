// Container processes with a chosen image (what /proc/<pid>/maps and environ
// show), several processes in one scope, stats, and Podman nested in a container.
#include "common/control_files.h"
#include "selftest/selftest_support.h"

namespace zandrel::testhost::selftest {
namespace {

using nlohmann::json;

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
    return (*host_->sim().container(name))["pid"];
  }
  Host::Run podman(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/podman");
    return host_->run_in_host(args);
  }
  std::string read_proc(int pid, const std::string& file) {
    return sim::read_text("/proc/" + std::to_string(pid) + "/" + file).value_or("");
  }
  std::unique_ptr<Host> host_;
  std::string image_;
};

TEST_F(ContainerProcesses, ProcessImageIsWhatMapsAndEnvironShow) {
  struct Case {
    std::string image;
    bool musl, glibc, tunable;
  } cases[] = {{"musl", true, false, false},
               {"glibc", false, true, false},
               {"glibc_rseq", false, true, true},
               {"unidentified", false, false, false}};
  for (const auto& c : cases) {
    host_->sim().set_container_options(c.image, {{"process_image", c.image}});
    int pid = run(c.image);
    std::string maps = read_proc(pid, "maps");
    std::string environ = read_proc(pid, "environ");
    EXPECT_EQ(maps.find("/ld-musl-") != std::string::npos, c.musl) << c.image;
    EXPECT_EQ(maps.find("/libc.so.6") != std::string::npos, c.glibc) << c.image;
    EXPECT_EQ(environ.find(std::string("GLIBC_TUNABLES=glibc.pthread.rseq=0\0", 36)) != std::string::npos,
              c.tunable)
        << c.image;
  }
}

TEST_F(ContainerProcesses, SeveralProcessesShareTheScope) {
  host_->sim().set_container_options("many", {{"process_image", "glibc"}, {"processes", 70}});
  run("many");
  std::string id = (*host_->sim().container("many"))["id"];
  std::string procs = host_->run_in_host({"/bin/cat", "/sys/fs/cgroup/machine.slice/libpod-" + id + ".scope/cgroup.procs"}).out;
  EXPECT_EQ(std::count(procs.begin(), procs.end(), '\n'), 70);
  EXPECT_EQ(podman({"stop", "--time", "5", "many"}).code, 0);
  EXPECT_FALSE(std::filesystem::exists(host_->container_cgroup(id)));
}

TEST_F(ContainerProcesses, StatsAndNestedPodman) {
  run("parent");
  auto stats = podman({"stats", "--no-stream", "--format", "json", "parent"});
  ASSERT_EQ(stats.code, 0) << stats.err;
  json sample = json::parse(stats.out)[0];
  for (const char* key : {"cpu_percent", "mem_usage", "net_io", "block_io"}) EXPECT_TRUE(sample[key].is_string()) << key;

  // A Podman inside "parent" has its own store.
  auto inner_image = podman({"--sim-control", "exec", "--user", "0", "--", "parent", "podman", "sim-import-image",
                             "localhost/inner:latest"});
  ASSERT_EQ(inner_image.code, 0) << inner_image.err;
  ASSERT_EQ(podman({"--sim-control", "exec", "--user", "0", "--", "parent", "podman", "create", "--name", "inner",
                    "--label", "org.tolven.brick=b1", trimmed(inner_image.out)}).code, 0);
  json nested = json::parse(podman({"exec", "--user", "0", "--", "parent", "podman", "ps", "--all", "--format", "json"}).out);
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0]["Names"], json::array({"inner"}));
  EXPECT_EQ(nested[0]["Labels"]["org.tolven.brick"], "b1");
  json outer = json::parse(podman({"ps", "--all", "--format", "json"}).out);
  EXPECT_EQ(outer.size(), 1u) << "the nested container is not in the host's store";
  json inner = json::parse(podman({"exec", "--user", "0", "--", "parent", "podman", "container", "inspect", "inner"}).out);
  EXPECT_EQ(inner[0]["Name"], "inner");

  ASSERT_EQ(podman({"stop", "--time", "0", "parent"}).code, 0);
  EXPECT_EQ(podman({"exec", "--user", "0", "--", "parent", "podman", "ps"}).code, 125);
}

}  // namespace
}  // namespace zandrel::testhost::selftest
