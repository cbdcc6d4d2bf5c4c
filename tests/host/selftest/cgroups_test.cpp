// Containers live in real cgroup2 scopes: membership, the /sys/fs/cgroup view
// with its synthetic memory.current, the real freezer, and scopes that go away.
#include <algorithm>
#include <thread>
#include <vector>

#include "common/control_files.h"
#include "selftest/selftest_support.h"

namespace zandrel::testhost::selftest {
namespace {

namespace fs = std::filesystem;

class ContainerCgroups : public ::testing::Test {
 protected:
  void SetUp() override {
    ZANDREL_REQUIRE_HOST();
    host_ = std::make_unique<Host>(named("cgroups"));
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    std::string image = host_->import_image("localhost/base:latest");
    auto created = host_->run_in_host({"/usr/bin/podman", "create", "--name", "c", image});
    ASSERT_EQ(created.code, 0) << created.err;
    id_ = trimmed(created.out);
    ASSERT_EQ(host_->run_in_host({"/usr/bin/podman", "start", "c"}).code, 0);
    auto record = host_->sim().container("c");
    app_ = (*record)["pid"];
    monitor_ = (*record)["conmon_pid"];
  }
  std::string inside(const std::string& script) {
    return host_->run_in_host({"/bin/sh", "-c", script}).out;
  }
  std::unique_ptr<Host> host_;
  std::string id_;
  int app_ = 0, monitor_ = 0;
};

TEST_F(ContainerCgroups, ProcessesAreMembersOfTheirLibpodScopes) {
  std::string scope = "/machine.slice/libpod-" + id_ + ".scope";
  std::string conmon = "/machine.slice/libpod-conmon-" + id_ + ".scope";
  EXPECT_EQ(inside("tail -n1 /proc/" + std::to_string(app_) + "/cgroup"), "0::" + scope + "\n");
  EXPECT_EQ(inside("tail -n1 /proc/" + std::to_string(monitor_) + "/cgroup"), "0::" + conmon + "\n");
  EXPECT_EQ(inside("cat /sys/fs/cgroup" + scope + "/cgroup.procs"), std::to_string(app_) + "\n");
  EXPECT_EQ(inside("cat /sys/fs/cgroup" + conmon + "/cgroup.procs"), std::to_string(monitor_) + "\n");
  // ls sorts bytewise: the container's scope comes first unless its ID
  // begins with a letter after 'c'.
  std::vector<std::string> scopes{"libpod-" + id_ + ".scope", "libpod-conmon-" + id_ + ".scope"};
  std::sort(scopes.begin(), scopes.end());
  EXPECT_EQ(inside("LC_ALL=C ls /sys/fs/cgroup/machine.slice"), scopes[0] + "\n" + scopes[1] + "\n");
  // The same cgroups, seen from the real host.
  EXPECT_EQ(sim::read_text(host_->container_cgroup(id_) / "cgroup.procs").value_or(""),
            std::to_string(app_) + "\n");
  // The monitor carries the container's identity on its command line.
  std::string cmdline = inside("tr '\\0' ' ' < /proc/" + std::to_string(monitor_) + "/cmdline");
  EXPECT_NE(cmdline.find("--cid " + id_ + " --name c "), std::string::npos) << cmdline;
}

TEST_F(ContainerCgroups, MemoryCurrentIsSyntheticAndSettable) {
  std::string file = "/sys/fs/cgroup/machine.slice/libpod-" + id_ + ".scope/memory.current";
  EXPECT_EQ(inside("cat " + file), "8388608\n");
  sim::overwrite_in_place(host_->cgroup_view(id_) / "memory.current", "2147483648\n");
  EXPECT_EQ(inside("cat " + file), "2147483648\n");
}

TEST_F(ContainerCgroups, FreezingIsReal) {
  std::string dir = "/sys/fs/cgroup/machine.slice/libpod-" + id_ + ".scope";
  EXPECT_EQ(inside("grep frozen " + dir + "/cgroup.events"), "frozen 0\n");
  inside("echo 1 > " + dir + "/cgroup.freeze");
  std::string events;
  for (int i = 0; i < 200; ++i) {
    events = inside("grep frozen " + dir + "/cgroup.events");
    if (events == "frozen 1\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(events, "frozen 1\n");
  // The kernel's own view of the frozen cgroup, read on the real host.
  EXPECT_NE(sim::read_text(host_->container_cgroup(id_) / "cgroup.events").value_or("").find("frozen 1"),
            std::string::npos);
  inside("echo 0 > " + dir + "/cgroup.freeze");
  EXPECT_EQ(host_->run_in_host({"/usr/bin/podman", "stop", "--time", "5", "c"}).code, 0);
}

TEST_F(ContainerCgroups, ScopesGoAwayWhenTheContainerStops) {
  ASSERT_EQ(host_->run_in_host({"/usr/bin/podman", "stop", "--time", "5", "c"}).code, 0);
  for (int i = 0; i < 500 && fs::exists(host_->container_cgroup(id_, true)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(host_->container_cgroup(id_)));
  EXPECT_FALSE(fs::exists(host_->container_cgroup(id_, true)));
  EXPECT_EQ(inside("LC_ALL=C ls /sys/fs/cgroup/machine.slice"), "");
  EXPECT_FALSE(alive(monitor_));
}

}  // namespace
}  // namespace zandrel::testhost::selftest
