// The cgroup readers on literal texts and on a directory tree laid out as a
// cgroup's is; the real cgroups are exercised on the simulated host.
#include "host/cgroupfs.h"

#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zandrel::host {
namespace {

namespace fs = std::filesystem;

// A temporary directory made by mkdtemp and removed recursively when the Tree is destroyed. dir()
// creates a relative path on demand and returns its absolute form, so repeated calls are harmless.
class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "zandrel-cgroup-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a mutable string passed
    // through data().
    root_ = ::mkdtemp(pattern.data());
  }
  ~Tree() { fs::remove_all(root_); }
  std::string dir(const std::string& rel) {
    fs::create_directories(fs::path(root_) / rel);
    return (fs::path(root_) / rel).string();
  }
  // Creates the directory first. The temporary ofstream is flushed and closed at the end of the
  // statement, before any reader runs.
  void procs(const std::string& rel, const std::string& text) { std::ofstream(dir(rel) + "/cgroup.procs") << text; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

TEST(Cgroupfs, LibpodScopeNames) {
  const std::string id(64, 'a');
  EXPECT_EQ(libpod_scope_id("libpod-" + id + ".scope"), id);
  EXPECT_EQ(libpod_scope_id("libpod-conmon-" + id + ".scope"), id);
  // These cases cover the rejections: uppercase hex, 63 characters, a non-scope suffix and a
  // doubled monitor infix.
  EXPECT_EQ(libpod_scope_id("libpod-" + std::string(64, 'A') + ".scope"), std::nullopt);
  EXPECT_EQ(libpod_scope_id("libpod-" + id.substr(1) + ".scope"), std::nullopt);
  EXPECT_EQ(libpod_scope_id("libpod-" + id + ".service"), std::nullopt);
  EXPECT_EQ(libpod_scope_id("libpod-conmon-conmon-" + id + ".scope"), std::nullopt);
  // These expectations fix kMachineSlice as /sys/fs/cgroup/machine.slice.
  EXPECT_EQ(container_scope(id), "/sys/fs/cgroup/machine.slice/libpod-" + id + ".scope");
  EXPECT_EQ(monitor_scope(id), "/sys/fs/cgroup/machine.slice/libpod-conmon-" + id + ".scope");
  EXPECT_EQ(freeze_file(id), "/sys/fs/cgroup/machine.slice/libpod-" + id + ".scope/cgroup.freeze");
}

TEST(Cgroupfs, FrozenIsALineExactlyFrozenOne) {
  EXPECT_TRUE(events_show_frozen("populated 1\nfrozen 1\n"));
  EXPECT_TRUE(events_show_frozen("populated 1\r\nfrozen 1\r\n"));
  EXPECT_FALSE(events_show_frozen("populated 1\nfrozen 0\n"));
  EXPECT_FALSE(events_show_frozen("frozen 10\n"));
  EXPECT_FALSE(events_show_frozen(" frozen 1\n"));
  EXPECT_FALSE(cgroup_frozen("/nonexistent"));
}

TEST(Cgroupfs, MembersWalkTheTreeAndStopAtTheFirstFault) {
  Tree t;
  // The padded "  13 " line is accepted through trimming; the empty "deeper" file adds nothing.
  t.procs("scope", "12\n  13 \n");
  t.procs("scope/sub", "14\n");
  t.procs("scope/sub/deeper", "");
  std::vector<Member> found;
  ASSERT_TRUE(members(t.dir("scope"), found).ok());
  ASSERT_EQ(found.size(), 3u);
  // The parent's PIDs 12 and 13 come before the sub-cgroup's 14.
  EXPECT_EQ(found[0].pid, 12);
  EXPECT_EQ(found[1].pid, 13);
  EXPECT_EQ(found[2].pid, 14);
  EXPECT_EQ(found[2].dir, t.dir("scope/sub"));

  struct Case {
    const char* procs;
    std::string error;
  } cases[] = {
      {"12\nabc\n", "invalid PID in " + t.root() + "/bad/cgroup.procs: invalid digit found in string"},
      {"0\n", "invalid PID 0 in " + t.root() + "/bad/cgroup.procs"},
      {"2147483648\n", "invalid PID in " + t.root() + "/bad/cgroup.procs: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    // The same "bad" cgroup is rewritten for each case, so every case starts from one file.
    t.procs("bad", c.procs);
    std::vector<Member> some;
    auto walked = members(t.dir("bad"), some);
    ASSERT_FALSE(walked.ok()) << c.procs;
    EXPECT_EQ(walked.error().message, c.error);
  }
  // A directory where cgroup.procs should be is a read error, not an empty cgroup.
  fs::remove(t.dir("bad") + "/cgroup.procs");
  // Putting a directory in place of the file makes the read fail rather than look empty.
  fs::create_directories(t.dir("bad") + "/cgroup.procs");
  std::vector<Member> none;
  EXPECT_EQ(members(t.dir("bad"), none).error().message,
            "cannot read " + t.root() + "/bad/cgroup.procs: Is a directory (os error 21)");

  // A missing path is nullopt, not an error.
  EXPECT_EQ(scope_members(t.root() + "/absent").value(), std::nullopt);
  std::ofstream(t.root() + "/file") << "x";
  EXPECT_EQ(scope_members(t.root() + "/file").error().message, t.root() + "/file is not a cgroup directory");
}

TEST(Cgroupfs, AssessmentWalkSkipsOddLinesButReportsWhatItCouldNotRead) {
  Tree t;
  // "5" and "+6" are kept; "not-a-pid" and 4294967296, one above UINT32_MAX, are dropped. 7 comes
  // from the sub-cgroup.
  t.procs("c", "5\n+6\nnot-a-pid\n4294967296\n");
  t.procs("c/a", "7\n");
  ProcessWalk walk = collect_processes(t.dir("c"));
  EXPECT_EQ(walk.pids, (std::vector<std::uint32_t>{5, 6, 7}));
  EXPECT_EQ(walk.error, std::nullopt);

  // A sub-cgroup whose process list cannot be read hides its processes: said so.
  fs::create_directories(t.dir("c/b") + "/cgroup.procs");
  // c/b's unreadable list is reported, while c's and c/a's PIDs are still returned.
  walk = collect_processes(t.dir("c"));
  EXPECT_EQ(walk.pids, (std::vector<std::uint32_t>{5, 6, 7}));
  ASSERT_TRUE(walk.error.has_value());
  EXPECT_EQ(*walk.error, "cannot read " + t.root() + "/c/b/cgroup.procs: Is a directory (os error 21)");
  // For a missing root, enumeration fails too, but only the first error, the cgroup.procs read, is
  // kept.
  EXPECT_EQ(*collect_processes(t.root() + "/missing").error,
            "cannot read " + t.root() + "/missing/cgroup.procs: No such file or directory (os error 2)");
}

TEST(Cgroupfs, MemoryCurrentIsATrimmedUnsignedCount) {
  Tree t;
  // The leading space and newline are trimmed. "n" holds a non-number, and "o" has no
  // memory.current, so both fail.
  std::ofstream(t.dir("m") + "/memory.current") << " 8388608\n";
  EXPECT_EQ(memory_current(t.dir("m")).value(), 8388608u);
  std::ofstream(t.dir("n") + "/memory.current") << "max\n";
  EXPECT_FALSE(memory_current(t.dir("n")).ok());
  EXPECT_FALSE(memory_current(t.dir("o")).ok());
}

}  // namespace
}  // namespace zandrel::host
