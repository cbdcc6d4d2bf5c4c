// The namespace itself: what a host sees at the fixed paths, how two hosts stay
// apart, and that destroying a host leaves nothing behind.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "common/control_files.h"
#include "selftest/selftest_support.h"

namespace zandrel::testhost::selftest {
namespace {

namespace fs = std::filesystem;

TEST(HostNamespace, FixedPathsAreThisHostsOwn) {
  ZANDREL_REQUIRE_HOST();
  // The second argument sets the host's machine-id contents.
  Host host(named("paths", "0123456789abcdef0123456789abcdef\n"));
  ASSERT_TRUE(host.ok()) << host.setup_error();

  auto id = host.run_in_host({"/bin/cat", "/etc/machine-id"});
  EXPECT_EQ(id.out, "0123456789abcdef0123456789abcdef\n");
  // The test process itself still reads the real machine's file, which must differ from the
  // host's.
  EXPECT_NE(sim::read_text("/etc/machine-id").value_or(""), id.out) << "the real host must keep its own";

  // The new ID applies to commands the host runs from now on.
  host.set_machine_id("fedcba9876543210fedcba9876543210\n");
  EXPECT_EQ(host.run_in_host({"/bin/cat", "/etc/machine-id"}).out, "fedcba9876543210fedcba9876543210\n");

  auto version = host.run_in_host({"/usr/bin/podman", "--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "podman version 4.3.1\n");
  EXPECT_EQ(host.run_in_host({"/usr/bin/podman", "info", "--format", "{{.Store.GraphRoot}}"}).out,
            "/var/lib/containers/storage\n");

  // The store inside is the host's storage/ directory.
  host.run_in_host({"/bin/sh", "-c", "echo inside > /var/lib/containers/storage/marker"});
  // host.root()/storage is where the host's store lives as seen from outside it.
  EXPECT_EQ(sim::read_text(host.root() / "storage/marker").value_or(""), "inside\n");
  // The write inside the host did not reach the real machine's path.
  EXPECT_FALSE(fs::exists("/var/lib/containers/storage/marker"));
}

TEST(HostNamespace, ProcFilesCanBeReplacedInsideOneHost) {
  ZANDREL_REQUIRE_HOST();
  Host host(named("procfiles"));
  ASSERT_TRUE(host.ok()) << host.setup_error();
  // Read before any override, so the real file can be compared after the overrides.
  std::string real = sim::read_text("/proc/sys/kernel/osrelease").value_or("");
  ASSERT_TRUE(host.override_file("/proc/sys/kernel/osrelease", "5.10.0-test\n"));
  ASSERT_TRUE(host.override_file("/proc/meminfo", "MemTotal: 1 MB\n"));
  EXPECT_EQ(host.run_in_host({"/bin/cat", "/proc/sys/kernel/osrelease"}).out, "5.10.0-test\n");
  EXPECT_EQ(host.run_in_host({"/bin/cat", "/proc/meminfo"}).out, "MemTotal: 1 MB\n");
  // An override can be replaced again, and the next read sees the new text.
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

  // Without chosen IDs, two hosts still get different machine IDs.
  EXPECT_NE(source.run_in_host({"/bin/cat", "/etc/machine-id"}).out,
            destination.run_in_host({"/bin/cat", "/etc/machine-id"}).out);
  ASSERT_FALSE(source.import_image("only-on-source").empty());
  EXPECT_NE(source.run_in_host({"/usr/bin/podman", "images", "--all", "--format", "json"}).out, "[]\n");
  // The image imported on source does not appear in destination's store, which lists as an empty
  // array.
  EXPECT_EQ(destination.run_in_host({"/usr/bin/podman", "images", "--all", "--format", "json"}).out, "[]\n");
}

TEST(HostNamespace, ProcessesRunInTheHostCgroupAndNamespace) {
  ZANDREL_REQUIRE_HOST();
  Host host(named("cgroup"));
  ASSERT_TRUE(host.ok()) << host.setup_error();
  // Inside the cgroup namespace the host's cgroup is the root.
  EXPECT_EQ(host.run_in_host({"/bin/sh", "-c", "tail -n1 /proc/self/cgroup"}).out, "0::/\n");
}

// A host can boot at a chosen point of its wall-clock second: everything in
// it (the daemon, Podman, the container processes) sees one boot-time clock,
// offset by less than a second, and /proc shows boot and start times by it.
TEST(HostNamespace, ABootFractionShiftsWhatTheHostSeesOfBootTime) {
  ZANDREL_REQUIRE_HOST();
  HostOptions options = named("boot");
  // Boot half-way through a wall-clock second.
  options.boot_fraction = 0.5;
  Host host(options);
  ASSERT_TRUE(host.ok()) << host.setup_error();
  // The boot instant inside: the wall clock less the uptime (10 ms steps).
  auto seen = host.run_in_host({"/bin/sh", "-c",
                                "date +%s.%N; cut -d' ' -f1 /proc/uptime; sed -n 's/^btime //p' /proc/stat; "
                                "readlink /proc/self/ns/time; sleep 30 >/dev/null 2>&1 & echo $!; "
                                "sleep 0.1; cut -d' ' -f22 /proc/$!/stat"});
  ASSERT_EQ(seen.code, 0) << seen.err;
  std::istringstream in(seen.out);
  long double wall = 0, uptime = 0;
  long long btime = 0, ticks = 0;
  std::string time_ns;
  int sleeper = 0;
  in >> wall >> uptime >> btime >> time_ns >> sleeper >> ticks;
  // For example, wall 1000.73 less uptime 50.23 gives a boot of 950.50, whose fraction is 0.50.
  const long double boot = wall - uptime;
  // The 0.03 tolerance allows for the uptime's 10 ms steps and the time between date and cut.
  EXPECT_NEAR(static_cast<double>(boot - std::floor(boot)), 0.5, 0.03);
  // btime is the whole second of the boot instant.
  EXPECT_EQ(btime, static_cast<long long>(std::floor(boot))) << "/proc/stat says the same";
  // The time namespace of the test process, which lives outside every host.
  const std::string machine_time_ns = fs::read_symlink("/proc/self/ns/time").string();
  EXPECT_NE(time_ns, machine_time_ns) << "the host has a time namespace of its own";
  // A process's start is the same instant, read inside or outside the host.
  const long double inside = boot + static_cast<long double>(ticks) / ::sysconf(_SC_CLK_TCK);
  timespec real{}, since_boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &since_boot);
  // The machine's own boot instant, taken as the realtime clock less the boottime clock.
  const long double outside_boot =
      (real.tv_sec + real.tv_nsec / 1e9L) - (since_boot.tv_sec + since_boot.tv_nsec / 1e9L);
  // Parsing starts after the last ')' plus its space, because the command name inside the
  // parentheses can contain spaces. The stream then begins at field 3.
  std::istringstream stat(proc_file(sleeper, "stat").substr(proc_file(sleeper, "stat").rfind(')') + 2));
  std::string field;
  // Skips fields 3 to 21, so the next read is field 22, the start time.
  for (int i = 3; i < 22; ++i) stat >> field;
  long long outside_ticks = 0;
  stat >> outside_ticks;
  const long double outside = outside_boot + static_cast<long double>(outside_ticks) / ::sysconf(_SC_CLK_TCK);
  // Both readings must name the same instant within 30 ms.
  EXPECT_NEAR(static_cast<double>(inside - outside), 0.0, 0.03);
  // The two tick counts differ, because inside the host ticks are counted from the host's shifted
  // boot.
  EXPECT_NE(ticks, outside_ticks) << "the ticks themselves are counted from the host's boot";
  // Without the option a host shares the machine's boot time.
  Host plain(named("plainboot"));
  ASSERT_TRUE(plain.ok()) << plain.setup_error();
  EXPECT_EQ(trimmed(plain.run_in_host({"/usr/bin/readlink", "/proc/self/ns/time"}).out), machine_time_ns);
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
    // The simulator's record of the started container gives both the application's PID and its
    // monitor's PID.
    app_pid = (*c)["pid"];
    monitor_pid = (*c)["conmon_pid"];
    ASSERT_GT(app_pid, 0);
    ASSERT_TRUE(alive(app_pid));
  }
  // Both PIDs are checked from outside, after the host is gone.
  EXPECT_FALSE(alive(app_pid)) << "the container application survived its host";
  EXPECT_FALSE(alive(monitor_pid)) << "the container monitor survived its host";
  // The host's files and its cgroup directory are both removed.
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(cgroup));
}

}  // namespace
}  // namespace zandrel::testhost::selftest
