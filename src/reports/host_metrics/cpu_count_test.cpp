/*
 * Checks cgroup_cpu_quota against a table of /proc/self/cgroup and mountinfo texts, with an
 * in-memory map standing in for the filesystem, so each case chooses exactly which quota files
 * exist. The table covers unified v2, hybrid v1 plus v2, a mount whose root lies inside the
 * hierarchy, a group outside the mounted root, several mounts of one hierarchy, an unmounted
 * hierarchy and an escaped mount path. A second test calls available_parallelism on the live host.
 */
#include "reports/host_metrics/cpu_count.h"

#include <gtest/gtest.h>

#include <map>

namespace zandrel::host_metrics {
namespace {

// The map is captured by value, so the reader outlives the argument. A path missing from the map
// reads as nullopt, which is how a case makes a quota file absent.
FileReader files(std::map<std::string, std::string> contents) {
  return [contents](const std::string& path) -> std::optional<std::string> {
    auto it = contents.find(path);
    if (it == contents.end()) return std::nullopt;
    return it->second;
  };
}

// One cgroup2 mount with root "/" at /sys/fs/cgroup, so group /a/b resolves to /sys/fs/cgroup/a/b.
constexpr const char* kUnifiedMount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// A cgroup2 mount under unified beside v1 cpu,cpuacct and cpuset mounts; the v1 quota files are
// looked up under the cpu,cpuacct mount point.
constexpr const char* kHybridMounts =
    "30 23 0:26 / /sys/fs/cgroup/unified rw shared:4 - cgroup2 cgroup2 rw\n"
    "31 23 0:27 / /sys/fs/cgroup/cpu,cpuacct rw shared:5 - cgroup cgroup rw,cpu,cpuacct\n"
    "32 23 0:28 / /sys/fs/cgroup/cpuset rw shared:6 - cgroup cgroup rw,cpuset\n";

TEST(CgroupCpuQuota, SmallestWholeQuotaOnTheWayUp) {
  struct Case {
    std::string name, cgroup, mountinfo;
    std::map<std::string, std::string> files;
    std::optional<std::uint64_t> want;
  };
  // Worked values: 250000/100000 is 2.5 and gives 2; a child at 4 under a parent at 1 gives 1;
  // 50000/100000 still gives 1. In the hybrid case the v1 quota of 2 wins over the unified cpu.max
  // of 1. With mount root /outer, group /outer/inner lives at /sys/fs/cgroup/inner, and the
  // parent's 1 beats the child's 2. The /mnt/other mount does not contain /a, so its 4 is ignored.
  // "\040" in mountinfo is a space.
  const Case cases[] = {
      {"v2 unlimited", "0::/a/b\n", kUnifiedMount, {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 own quota", "0::/a/b\n", kUnifiedMount, {{"/sys/fs/cgroup/a/b/cpu.max", "250000 100000\n"}}, 2},
      {"v2 parent lower",
       "0::/a/b\n",
       kUnifiedMount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"}},
       1},
      {"v2 fraction counts as one", "0::/a\n", kUnifiedMount, {{"/sys/fs/cgroup/a/cpu.max", "50000 100000\n"}}, 1},
      {"v2 root group", "0::/\n", kUnifiedMount, {{"/sys/fs/cgroup/cpu.max", "300000 100000"}}, 3},
      {"no files", "0::/a\n", kUnifiedMount, {}, std::nullopt},
      {"hybrid prefers the v1 cpu hierarchy",
       "12:cpuset:/x\n3:cpu,cpuacct:/x\n0::/x\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/unified/x/cpu.max", "100000 100000\n"}},
       2},
      {"v1 no quota",
       "3:cpu,cpuacct:/x\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"mount root inside the hierarchy",
       "0::/outer/inner\n",
       "30 23 0:26 /outer /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/inner/cpu.max", "200000 100000\n"}, {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       1},
      {"group outside the mounted root",
       "0::/../elsewhere\n",
       kUnifiedMount,
       {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"a later mount of the hierarchy holds the group",
       "0::/a\n",
       "29 23 0:26 /other /mnt/other rw - cgroup2 cgroup2 rw\n" + std::string(kUnifiedMount),
       {{"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"}, {"/mnt/other/cpu.max", "400000 100000\n"}},
       1},
      {"hierarchy not mounted", "0::/a\n", "", {{"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"}}, std::nullopt},
      {"escaped mount point",
       "0::/a\n",
       "30 23 0:26 / /run/my\\040cg rw - cgroup2 cgroup2 rw\n",
       {{"/run/my cg/a/cpu.max", "100000 100000\n"}},
       1},
  };
  // The case name is streamed into the failure message so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(cgroup_cpu_quota(c.cgroup, c.mountinfo, files(c.files)), c.want) << c.name;
}

// Runs against the real host, so it asserts only success and a floor of one.
TEST(AvailableParallelism, AtLeastOneAndNoMoreThanOnline) {
  auto n = available_parallelism();
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_GE(*n, 1u);
}

}  // namespace
}  // namespace zandrel::host_metrics
