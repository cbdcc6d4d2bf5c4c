/*
 * Tests judge_processes and the two text parsers on fixed readings instead of a live cgroup.
 * Helpers build a musl or glibc reading, a cgroup reading with readable memory and no walk error,
 * and runs of consecutive PIDs. The cases cover library detection, the rseq tunable, the memory
 * bound, the process-count bound with only the lowest PIDs examined, and the order of cgroup-level
 * blockers.
 */
#include "ops/migration/process_facts.h"

#include <gtest/gtest.h>

#include <numeric>

namespace zandrel::migration {
namespace process_facts_test {

using namespace std::string_literals;
using Blockers = std::vector<std::string>;

// A libpod scope path of the form process_facts expects.
const std::string kScope = "/machine.slice/libpod-" + std::string(64, 'c') + ".scope";
const std::string kMuslMaps = "7f00-7f01 r-xp 00000000 00:20 12 /lib/ld-musl-x86_64.so.1\n";
const std::string kGlibcMaps = "7f00-7f01 r-xp 00000000 00:20 12 /usr/lib/x86_64-linux-gnu/libc.so.6\n";
// The s suffix keeps the embedded NULs; a plain string literal would end at the first one.
const std::string kRseqOff = "PATH=/bin\0GLIBC_TUNABLES=glibc.malloc.check=0:glibc.pthread.rseq=0\0"s;

CgroupReading cgroup(std::vector<std::uint32_t> pids) {
  // 8388608 bytes is below the memory bound, so this reading adds no blocker of its own.
  return CgroupReading{.frozen = false, .memory_current = 8388608, .walk_error = std::nullopt, .pids = std::move(pids)};
}

ProcessReading process(std::uint32_t pid, const std::string& maps, const std::string& environment = "",
                       bool still_member = true) {
  return ProcessReading{.pid = pid, .maps = maps, .environment = environment, .still_member = still_member};
}

// The readings of `pids`, every process a musl program.
std::vector<ProcessReading> musl(const std::vector<std::uint32_t>& pids) {
  std::vector<ProcessReading> out;
  // Readings are built only for examined(pids), the same set process_facts reads.
  for (std::uint32_t pid : examined(pids)) out.push_back(process(pid, kMuslMaps));
  return out;
}

std::vector<std::uint32_t> pids_from(std::uint32_t first, std::size_t n) {
  std::vector<std::uint32_t> pids(n);
  // iota counts up from first, so pids_from(100, 64) is 100 to 163.
  std::iota(pids.begin(), pids.end(), first);
  return pids;
}

TEST(MigrationProcessFacts, TheCLibraryComesFromTheMapsAndRseqFromTheTunables) {
  EXPECT_EQ(libc_of(kMuslMaps), "musl");
  EXPECT_EQ(libc_of(kGlibcMaps), "glibc");
  EXPECT_EQ(libc_of(kMuslMaps + kGlibcMaps), "glibc");  // glibc wins beside musl
  EXPECT_EQ(libc_of("7f00-7f01 r-xp 00000000 00:20 12 /usr/bin/static-program\n"), "unidentified");
  EXPECT_EQ(libc_of(""), "unidentified");

  EXPECT_TRUE(rseq_disabled(kRseqOff));
  // The last entry needs no trailing NUL.
  EXPECT_TRUE(rseq_disabled("GLIBC_TUNABLES=glibc.pthread.rseq=0"));  // last entry, no final NUL
  EXPECT_FALSE(rseq_disabled("GLIBC_TUNABLES=glibc.pthread.rseq=1\0"s));
  // A longer variable name ending in the tunable's name does not match.
  EXPECT_FALSE(rseq_disabled("X_GLIBC_TUNABLES=glibc.pthread.rseq=0\0"s));
  // The tunable text inside another variable's value does not match.
  EXPECT_FALSE(rseq_disabled("NOTE=GLIBC_TUNABLES=glibc.pthread.rseq=0\0"s));
  EXPECT_FALSE(rseq_disabled(""));
}

TEST(MigrationProcessFacts, OnlyMuslAndGlibcWithoutRseqPass) {
  struct Case {
    const char* what;
    ProcessReading reading;
    const char* libc;
    bool rseq_off;
    bool passes;
  } cases[] = {
      {"musl", process(10, kMuslMaps), "musl", false, true},
      {"glibc with rseq off", process(10, kGlibcMaps, kRseqOff), "glibc", true, true},
      {"glibc", process(10, kGlibcMaps), "glibc", false, false},
      {"musl with the tunable is still musl", process(10, kMuslMaps, kRseqOff), "musl", true, true},
      {"unidentified", process(10, "", kRseqOff), "unidentified", true, false},
      {"left the cgroup while read", process(10, kMuslMaps, kRseqOff, false), "unidentified", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Blockers blockers;
    const ProcessFacts out = judge_processes(kScope, cgroup({10}), {c.reading}, false, blockers);
    EXPECT_EQ(out.facts["processes"],
              json::array({{{"pid", 10}, {"libc", c.libc}, {"glibc_rseq_disabled_by_tunable", c.rseq_off}}}));
    EXPECT_EQ(blockers, c.passes ? Blockers{}
                                 : Blockers{std::string("process 10 uses ") + c.libc +
                                            " libc; the qualified runtime cannot safely checkpoint rseq-registered "
                                            "or unidentified processes"});
  }
}

TEST(MigrationProcessFacts, MemoryIsBoundedAtOneGibibyteAndMustBeReadable) {
  struct Case {
    std::optional<std::uint64_t> memory;
    Blockers blockers;
    std::uint64_t counted;
  } cases[] = {
      {1073741824, {}, 1073741824},
      {1073741825, {"memory.current 1073741825 bytes exceeds the qualified maximum of 1073741824"}, 1073741825},
      {std::nullopt, {"container memory.current is unreadable; the dump cannot be bounded"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memory ? std::to_string(*c.memory) : "unreadable");
    CgroupReading read = cgroup({10});
    read.memory_current = c.memory;
    Blockers blockers;
    const ProcessFacts out = judge_processes(kScope, read, musl(read.pids), false, blockers);
    EXPECT_EQ(blockers, c.blockers);
    EXPECT_EQ(out.memory_bytes, c.counted);
    // The facts show the same count as memory_bytes, 0 when unreadable.
    EXPECT_EQ(out.facts["memory_current_bytes"], c.counted);
  }
}

TEST(MigrationProcessFacts, SixtyFourProcessesPassAndOnlyTheLowestSixtyFourAreExamined) {
  const auto pids64 = pids_from(100, 64);
  Blockers blockers;
  // 64 processes is the limit and still passes.
  ProcessFacts out = judge_processes(kScope, cgroup(pids64), musl(pids64), false, blockers);
  EXPECT_EQ(blockers, Blockers{});
  EXPECT_EQ(out.facts["processes"].size(), 64u);

  const auto pids65 = pids_from(100, 65);
  EXPECT_EQ(examined(pids65), pids64);
  // The blockers were left empty by the first call, so this expects only the count blocker.
  out = judge_processes(kScope, cgroup(pids65), musl(pids65), false, blockers);
  EXPECT_EQ(blockers, Blockers{"65 processes exceed the qualified maximum of 64"});
  EXPECT_EQ(out.facts["processes"].size(), 64u);
  // The last examined PID is 163, the 64th counting from 100, so PID 164 is never read.
  EXPECT_EQ(out.facts["processes"].back()["pid"], 163);
}

TEST(MigrationProcessFacts, AnUnreadableTreeNoProcessOrAFrozenCgroupBlocksInTheirOrder) {
  CgroupReading read = cgroup({});
  read.frozen = true;
  read.memory_current = std::nullopt;
  read.walk_error = "cannot open /sys/fs/cgroup/x/cgroup.procs: Permission denied";
  Blockers blockers;
  // With no readings there are no per-process blockers; the four cgroup blockers come in this
  // fixed order.
  const ProcessFacts out = judge_processes(kScope, read, {}, false, blockers);
  EXPECT_EQ(blockers, (Blockers{"container cgroup is frozen",
                                "container memory.current is unreadable; the dump cannot be bounded",
                                "container process set could not be fully observed: cannot open "
                                "/sys/fs/cgroup/x/cgroup.procs: Permission denied",
                                "no container process observed"}));
  EXPECT_EQ(out.facts,
            (json{{"cgroup", kScope}, {"frozen", true}, {"memory_current_bytes", 0}, {"processes", json::array()}}));
  // A resumed checkpoint expects the cgroup its own attempt froze.
  read = cgroup({10});
  read.frozen = true;
  blockers.clear();
  // recheck only suppresses the frozen blocker; cgroup() restores readable memory and a process,
  // so nothing blocks.
  judge_processes(kScope, read, musl(read.pids), true, blockers);
  EXPECT_EQ(blockers, Blockers{});
}

}  // namespace process_facts_test
}  // namespace zandrel::migration
