// Containers live in real cgroup2 scopes: membership, the /sys/fs/cgroup view
// with its synthetic memory.current, sub-cgroups and faults in it, the real
// freezer, and scopes collected once empty, whoever emptied them.
#include <signal.h>

#include <algorithm>
#include <vector>

#include "common/control_files.h"
#include "common/events.h"
#include "selftest/selftest_support.h"

namespace zandrel::testhost::selftest {
namespace {

namespace fs = std::filesystem;

class ContainerCgroups : public RunningContainer {
 protected:
  std::string host_name() const override { return "cgroups"; }
  void SetUp() override {
    RunningContainer::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto record = host().sim().container(kName);
    app_ = (*record)["pid"];
    monitor_ = (*record)["conmon_pid"];
  }
  // What the daemon would read, read inside the host.
  std::string inside(const std::string& script) { return host().run_in_host({"/bin/sh", "-c", script}).out; }
  std::string view(bool monitor = false) const {
    return "/sys/fs/cgroup/machine.slice/libpod-" + std::string(monitor ? "conmon-" : "") + id_ + ".scope";
  }
  int app_ = 0, monitor_ = 0;
};

TEST_F(ContainerCgroups, ProcessesAreMembersOfTheirLibpodScopes) {
  const std::string scope = "/machine.slice/libpod-" + id_ + ".scope";
  const std::string conmon = "/machine.slice/libpod-conmon-" + id_ + ".scope";
  EXPECT_EQ(inside("tail -n1 /proc/" + std::to_string(app_) + "/cgroup"), "0::" + scope + "\n");
  EXPECT_EQ(inside("tail -n1 /proc/" + std::to_string(monitor_) + "/cgroup"), "0::" + conmon + "\n");
  EXPECT_EQ(inside("cat " + view() + "/cgroup.procs"), std::to_string(app_) + "\n");
  EXPECT_EQ(inside("cat " + view(true) + "/cgroup.procs"), std::to_string(monitor_) + "\n");
  // ls sorts bytewise: the container's scope comes first unless its ID
  // begins with a letter after 'c'.
  std::vector<std::string> scopes{"libpod-" + id_ + ".scope", "libpod-conmon-" + id_ + ".scope"};
  std::sort(scopes.begin(), scopes.end());
  EXPECT_EQ(inside("LC_ALL=C ls /sys/fs/cgroup/machine.slice"), scopes[0] + "\n" + scopes[1] + "\n");
  // The same cgroups, seen from the real host.
  EXPECT_EQ(sim::read_text(host().container_cgroup(id_) / "cgroup.procs").value_or(""), std::to_string(app_) + "\n");
}

TEST_F(ContainerCgroups, MemoryCurrentIsSyntheticAndSettable) {
  EXPECT_EQ(inside("cat " + view() + "/memory.current"), "8388608\n");
  ASSERT_TRUE(host().set_memory_current(kName, "2147483648\n"));
  ASSERT_TRUE(host().set_memory_current(kName, "x\n", /*monitor=*/true));
  EXPECT_EQ(inside("cat " + view() + "/memory.current"), "2147483648\n");
  EXPECT_EQ(inside("cat " + view(true) + "/memory.current"), "x\n");
}

// A process moved into a sub-cgroup is listed there, in the view as in the
// kernel, and not in the scope's own cgroup.procs.
TEST_F(ContainerCgroups, SubCgroupsArePublished) {
  ASSERT_TRUE(host().make_sub_cgroup(kName, false, "payload", {app_}));
  ASSERT_TRUE(host().make_sub_cgroup(kName, false, "payload/inner", {}));
  EXPECT_EQ(inside("cat " + view() + "/payload/cgroup.procs"), std::to_string(app_) + "\n");
  EXPECT_EQ(inside("cat " + view() + "/cgroup.procs"), "");
  EXPECT_EQ(inside("cat " + view() + "/payload/inner/cgroup.procs"), "");
  EXPECT_EQ(inside("grep populated " + view() + "/cgroup.events"), "populated 1\n") << "through the sub-cgroup";
  EXPECT_EQ(inside("tail -n1 /proc/" + std::to_string(app_) + "/cgroup"),
            "0::/machine.slice/libpod-" + id_ + ".scope/payload\n");
}

TEST_F(ContainerCgroups, FaultsChangeWhatTheDaemonReads) {
  ASSERT_TRUE(host().make_sub_cgroup(kName, false, "sub", {}));
  using Fault = Host::ProcsFault;
  struct Case {
    const char* what;
    Fault fault;
    std::string line, sub, shell;  // `shell` prints what the daemon's reader would meet
    std::string seen;
  } cases[] = {
      {"a directory in place of cgroup.procs", Fault::kDirectory, "", "",
       "test -d " + view() + "/cgroup.procs && echo dir", "dir\n"},
      {"an unparsable line", Fault::kExtraLine, "12ab", "", "cat " + view() + "/cgroup.procs",
       std::to_string(app_) + "\n12ab\n"},
      {"a zero PID", Fault::kExtraLine, "0", "", "cat " + view() + "/cgroup.procs", std::to_string(app_) + "\n0\n"},
      {"a fault in a sub-cgroup", Fault::kDirectory, "", "sub", "test -d " + view() + "/sub/cgroup.procs && echo dir",
       "dir\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host().set_procs_fault(kName, false, c.fault, c.line, c.sub));
    EXPECT_EQ(inside(c.shell), c.seen);
    ASSERT_TRUE(host().set_procs_fault(kName, false, Fault::kClearFault, "", c.sub));
  }
  EXPECT_EQ(inside("cat " + view() + "/cgroup.procs"), std::to_string(app_) + "\n") << "cleared: the kernel's again";
}

TEST_F(ContainerCgroups, FreezingIsReal) {
  EXPECT_EQ(inside("grep frozen " + view() + "/cgroup.events"), "frozen 0\n");
  inside("echo 1 > " + view() + "/cgroup.freeze");
  // The kernel's own view of the frozen cgroup, waited for on the real host.
  fs::path events = host().container_cgroup(id_) / "cgroup.events";
  EXPECT_TRUE(sim::wait_until(
      {events}, [&] { return sim::read_text(events).value_or("").find("frozen 1") != std::string::npos; },
      std::chrono::seconds(10)));
  EXPECT_EQ(inside("grep frozen " + view() + "/cgroup.events"), "frozen 1\n");
  inside("echo 0 > " + view() + "/cgroup.freeze");
  EXPECT_EQ(podman(host(), {"stop", "--time", "5", kName}).code, 0);
}

// systemd collects a scope once its last process ended, however that came
// about; the view goes with it, sub-cgroups and faults included.
TEST_F(ContainerCgroups, EmptiedScopesAreCollected) {
  ASSERT_TRUE(host().make_sub_cgroup(kName, false, "sub", {}));
  ASSERT_TRUE(host().set_procs_fault(kName, false, Host::ProcsFault::kDirectory, "", "sub"));
  ASSERT_EQ(podman(host(), {"stop", "--time", "5", kName}).code, 0);
  EXPECT_TRUE(host().wait_scope_gone(id_, false, std::chrono::seconds(10)));
  EXPECT_TRUE(host().wait_scope_gone(id_, true, std::chrono::seconds(10)));
  EXPECT_EQ(inside("LC_ALL=C ls /sys/fs/cgroup/machine.slice"), "");
  EXPECT_FALSE(alive(monitor_));
}

// A container started again at once gets its scopes anew: the collection of
// the emptied ones never takes the new ones.
TEST_F(ContainerCgroups, AnImmediateRestartKeepsItsNewScopes) {
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(podman(host(), {"stop", "--time", "0", kName}).code, 0);
    ASSERT_EQ(podman(host(), {"start", kName}).code, 0);
    auto record = host().sim().container(kName);
    int app = (*record)["pid"], monitor = (*record)["conmon_pid"];
    EXPECT_EQ(inside("tail -n1 /proc/" + std::to_string(app) + "/cgroup"),
              "0::/machine.slice/libpod-" + id_ + ".scope\n");
    EXPECT_EQ(inside("tail -n1 /proc/" + std::to_string(monitor) + "/cgroup"),
              "0::/machine.slice/libpod-conmon-" + id_ + ".scope\n");
    EXPECT_EQ(inside("cat " + view() + "/cgroup.procs"), std::to_string(app) + "\n");
  }
}

}  // namespace
}  // namespace zandrel::testhost::selftest
