// The namespace itself: what a host sees at the fixed paths, how two hosts stay
// apart, and that destroying a host leaves nothing behind.
#include <signal.h>

#include <fstream>

#include "common/control_files.h"
#include "selftest/selftest_support.h"

namespace zandrel::testhost::selftest {
namespace {

namespace fs = std::filesystem;

TEST(HostNamespace, FixedPathsAreThisHostsOwn) {
  ZANDREL_REQUIRE_HOST();
  Host host(named("paths", "0123456789abcdef0123456789abcdef\n"));
  ASSERT_TRUE(host.ok()) << host.setup_error();

  auto id = host.run_in_host({"/bin/cat", "/etc/machine-id"});
  EXPECT_EQ(id.out, "0123456789abcdef0123456789abcdef\n");
  EXPECT_NE(sim::read_text("/etc/machine-id").value_or(""), id.out) << "the real host must keep its own";

  host.set_machine_id("fedcba9876543210fedcba9876543210\n");
  EXPECT_EQ(host.run_in_host({"/bin/cat", "/etc/machine-id"}).out, "fedcba9876543210fedcba9876543210\n");

  auto version = host.run_in_host({"/usr/bin/podman", "--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "podman version 4.3.1\n");
  EXPECT_EQ(host.run_in_host({"/usr/bin/podman", "info", "--format", "{{.Store.GraphRoot}}"}).out,
            "/var/lib/containers/storage\n");

  // The store inside is the host's storage/ directory.
  host.run_in_host({"/bin/sh", "-c", "echo inside > /var/lib/containers/storage/marker"});
  EXPECT_EQ(sim::read_text(host.root() / "storage/marker").value_or(""), "inside\n");
  EXPECT_FALSE(fs::exists("/var/lib/containers/storage/marker"));
}

TEST(HostNamespace, ProcFilesCanBeReplacedInsideOneHost) {
  ZANDREL_REQUIRE_HOST();
  Host host(named("procfiles"));
  ASSERT_TRUE(host.ok()) << host.setup_error();
  std::string real = sim::read_text("/proc/sys/kernel/osrelease").value_or("");
  ASSERT_TRUE(host.override_file("/proc/sys/kernel/osrelease", "5.10.0-test\n"));
  ASSERT_TRUE(host.override_file("/proc/meminfo", "MemTotal: 1 MB\n"));
  EXPECT_EQ(host.run_in_host({"/bin/cat", "/proc/sys/kernel/osrelease"}).out, "5.10.0-test\n");
  EXPECT_EQ(host.run_in_host({"/bin/cat", "/proc/meminfo"}).out, "MemTotal: 1 MB\n");
  ASSERT_TRUE(host.override_file("/proc/meminfo", "MemTotal: 2 kB\n"));
  EXPECT_EQ(host.run_in_host({"/bin/cat", "/proc/meminfo"}).out, "MemTotal: 2 kB\n");
  EXPECT_EQ(sim::read_text("/proc/sys/kernel/osrelease").value_or(""), real) << "only inside the host";
}

TEST(HostNamespace, TwoHostsHaveSeparateIdentitiesAndStores) {
  ZANDREL_REQUIRE_HOST();
  Host source(named("source"));
  Host destination(named("destination"));
  ASSERT_TRUE(source.ok()) << source.setup_error();
  ASSERT_TRUE(destination.ok()) << destination.setup_error();

  EXPECT_NE(source.run_in_host({"/bin/cat", "/etc/machine-id"}).out,
            destination.run_in_host({"/bin/cat", "/etc/machine-id"}).out);
  ASSERT_FALSE(source.import_image("only-on-source").empty());
  EXPECT_NE(source.run_in_host({"/usr/bin/podman", "images", "--all", "--format", "json"}).out, "[]\n");
  EXPECT_EQ(destination.run_in_host({"/usr/bin/podman", "images", "--all", "--format", "json"}).out, "[]\n");
}

TEST(HostNamespace, ProcessesRunInTheHostCgroupAndNamespace) {
  ZANDREL_REQUIRE_HOST();
  Host host(named("cgroup"));
  ASSERT_TRUE(host.ok()) << host.setup_error();
  // Inside the cgroup namespace the host's cgroup is the root.
  EXPECT_EQ(host.run_in_host({"/bin/sh", "-c", "tail -n1 /proc/self/cgroup"}).out, "0::/\n");
}

TEST(HostNamespace, DestroyingAHostEndsItsProcessesAndRemovesItsFiles) {
  ZANDREL_REQUIRE_HOST();
  fs::path root, cgroup;
  int app_pid = 0, monitor_pid = 0;
  {
    Host host(named("teardown"));
    ASSERT_TRUE(host.ok()) << host.setup_error();
    root = host.root();
    cgroup = host.cgroup_dir();
    std::string image = host.import_image("app");
    ASSERT_EQ(host.run_in_host({"/usr/bin/podman", "create", "--name", "c1", image}).code, 0);
    ASSERT_EQ(host.run_in_host({"/usr/bin/podman", "start", "c1"}).code, 0);
    auto c = host.sim().container("c1");
    ASSERT_TRUE(c.has_value());
    app_pid = (*c)["pid"];
    monitor_pid = (*c)["conmon_pid"];
    ASSERT_GT(app_pid, 0);
    ASSERT_TRUE(alive(app_pid));
  }
  EXPECT_FALSE(alive(app_pid)) << "the container application survived its host";
  EXPECT_FALSE(alive(monitor_pid)) << "the container monitor survived its host";
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(cgroup));
}

}  // namespace
}  // namespace zandrel::testhost::selftest
