// The runtime-process report: container IDs, the membership rule, the order
// of candidates, and reports over plain directories laid out like cgroups
// (cgroup.procs files), read with this machine's /proc.
#include "containment/runtime_processes.h"

#include "common/clock.h"
#include "common/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

namespace zandrel::containment {
namespace {

namespace fs = std::filesystem;

// The valid ID shared by the tests: exactly 64 lowercase hex digits.
const std::string kRuntimeId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(RuntimeProcesses, ContainerIdsAreSixtyFourLowercaseHexDigits) {
  EXPECT_TRUE(valid_container_id(kRuntimeId));
  // Each bad ID breaks one rule: too short, too long, uppercase, a non-hex 'g' at the end, empty,
  // and a '/' in place of one character.
  for (const std::string& bad :
       {kRuntimeId.substr(1), kRuntimeId + "0", "0123456789ABCDEF" + kRuntimeId.substr(16), kRuntimeId.substr(1) + "g",
        std::string(), kRuntimeId.substr(0, 32) + "/" + kRuntimeId.substr(33)})
    EXPECT_FALSE(valid_container_id(bad)) << bad;
}

TEST(RuntimeProcesses, AnInvalidIdIsAnsweredWithoutLookingAtAnyCgroup) {
  for (const std::string& id : {kRuntimeId.substr(1), std::string("0123456789ABCDEF") + kRuntimeId.substr(16)}) {
    SCOPED_TRACE(id);
    // A claim of -7 is echoed unchanged, showing that the invalid-ID report carries the claim even
    // though nothing is observed.
    json report = runtime_processes(id, -7);
    ASSERT_TRUE(report["observed_at"].is_number_unsigned());
    // observed_at depends on the clock, so its type is checked and then it is removed before the
    // exact comparison.
    report.erase("observed_at");
    EXPECT_EQ(report, json::parse(R"({
      "container_id": ")" + id + R"(", "claim_created_at": -7, "known": false,
      "observation_errors": ["the container ID is not a 64-character lowercase hexadecimal ID"],
      "reason": "cgroup membership cannot be observed for an invalid container ID",
      "cgroups_known_absent": false, "source": "invalid_container_id", "authorizes_reclaim": false,
      "cgroups": [], "processes": [], "count": 0})"));
  }
}

TEST(RuntimeProcesses, MembershipIsTheTwoCgroupsOfTheIdOrBelowThem) {
  const std::string scope = "/machine.slice/libpod-" + kRuntimeId + ".scope";
  const std::string monitor = "/machine.slice/libpod-conmon-" + kRuntimeId + ".scope";
  // Same shape but with a different ID, which must not match.
  const std::string other = "/machine.slice/libpod-" + std::string(64, 'f') + ".scope";
  // The cases probe the path boundary: an appended "X" or ".d" fails because the next character is
  // not '/', while "/sub" and a trailing "/" pass.
  struct Case {
    std::string cgroup;
    bool member;
  } cases[] = {
      {scope, true},
      {scope + "/sub", true},
      {scope + "/sub/deeper", true},
      {monitor, true},
      {monitor + "/sub", true},
      {scope + "X", false},
      {scope + "/", true},  // the kernel never writes it; the rule reads it as below the scope
      {monitor + ".d", false},
      {"/machine.slice/libpod-" + kRuntimeId, false},
      {scope.substr(0, scope.size() - 1), false},
      {other, false},
      {"/other.slice/libpod-" + kRuntimeId + ".scope", false},
      {"/sys/fs/cgroup" + scope, false},
      {"/../../..", false},
      {"/", false},
      {"", false},
  };
  // The "/sys/fs/cgroup" case fails because membership is judged on cgroup paths as /proc shows
  // them, not on filesystem paths.
  for (const auto& c : cases) EXPECT_EQ(member_of_claimed_cgroup(c.cgroup, kRuntimeId), c.member) << c.cgroup;
}

TEST(RuntimeProcesses, StartTimesAreComparedWithTheClaimAsSignedNumbers) {
  EXPECT_TRUE(started_at_or_after(100, 100));
  EXPECT_FALSE(started_at_or_after(99, 100));
  // Any negative claim accepts even a start of 0. A claim of INT64_MAX is still met by a start of
  // UINT64_MAX, but not by 0.
  EXPECT_TRUE(started_at_or_after(0, -1));
  EXPECT_TRUE(started_at_or_after(0, std::numeric_limits<std::int64_t>::min()));
  EXPECT_TRUE(started_at_or_after(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(started_at_or_after(0, std::numeric_limits<std::int64_t>::max()));
}

TEST(RuntimeProcesses, CandidatesAreOrderedByPidThenDirectoryWithExactDuplicatesDropped) {
  // The input holds exact duplicates, (7, "/s") and (30, "/s/b") twice each, plus directories with
  // an uppercase and a non-ASCII name.
  const std::vector<host::Member> found = {{30, "/s/b"}, {7, "/s"},   {30, "/s/a"},       {7, "/s"},
                                           {30, "/s/b"}, {7, "/s/B"}, {7, "/s/\xc3\xa9"}, {7, "/s/z"}};
  std::vector<std::pair<pid_t, std::string>> order;
  for (const host::Member& m : candidate_order(found)) order.emplace_back(m.pid, m.dir);
  // Bytewise order puts "B" (0x42) before "z" (0x7a), and the UTF-8 lead byte 0xc3 after both.
  const std::vector<std::pair<pid_t, std::string>> expected = {{7, "/s"},          {7, "/s/B"},  {7, "/s/z"},
                                                               {7, "/s/\xc3\xa9"}, {30, "/s/a"}, {30, "/s/b"}};
  EXPECT_EQ(order, expected);
}

// Directories shaped like a cgroup tree, in a temporary directory.
class RuntimeCgroupDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable array rather than a string
    // literal.
    char path[] = "/tmp/zandrel-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    root_ = path;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  // Creates the directory and any parents, writes procs verbatim into its cgroup.procs, and
  // returns the directory's path.
  std::string cgroup(const std::string& relative, const std::string& procs) {
    const fs::path dir = root_ / relative;
    fs::create_directories(dir);
    std::ofstream(dir / "cgroup.procs") << procs;
    return dir.string();
  }
  fs::path root_;
};

TEST_F(RuntimeCgroupDirs, AReadableTreeListsEachMemberOnceInPidOrder) {
  const std::string self = std::to_string(::getpid());
  // This process's PID appears twice in one file and once in a subdirectory. member_pids keeps all
  // three listings, while candidates collapse to one per (pid, directory).
  const std::string container = cgroup("container", self + "\n" + self + "\n");
  const std::string sub = cgroup("container/sub", self + "\n");
  // This path is never created, so the conmon role reports exists false, not an error.
  const std::string absent = (root_ / "conmon").string();

  // A claim of -1 makes started_at_or_after_claim true whatever the start time.
  json report = runtime_processes_in(kRuntimeId, -1, {{"container", container}, {"conmon", absent}});
  EXPECT_EQ(report["known"], true);
  EXPECT_EQ(report["observation_errors"], json::array());
  EXPECT_EQ(report["reason"], nullptr);
  EXPECT_EQ(report["cgroups_known_absent"], false);
  EXPECT_EQ(report["source"], "cgroup_residency");
  EXPECT_EQ(report["authorizes_reclaim"], true);
  EXPECT_EQ(report["cgroups"],
            json::parse(R"([
      {"role": "container", "path": ")" +
                        container + R"(", "exists": true, "member_pids": [)" + self + "," + self + "," + self + R"(]},
      {"role": "conmon", "path": ")" +
                        absent + R"(", "exists": false, "member_pids": []}])"));
  // The PID listed twice in one directory is one candidate; listed again
  // below, it is another (its cgroup.procs file is another).
  ASSERT_EQ(report["count"], 2);
  ASSERT_EQ(report["processes"].size(), 2u);
  EXPECT_EQ(report["processes"][0]["cgroup_procs_file"], container);
  EXPECT_EQ(report["processes"][1]["cgroup_procs_file"], sub);

  const json& view = report["processes"][0];
  EXPECT_EQ(view["pid"], ::getpid());
  EXPECT_EQ(view["comm"], "zandrel_unit_te");  // the kernel keeps 15 bytes of the name
  // program is the first word of the command line, which contains the test binary's name.
  EXPECT_NE(view["program"].get<std::string>().find("zandrel_unit_tests"), std::string::npos);
  EXPECT_EQ(view["cgroup"], *live_cgroup(::getpid()));
  EXPECT_EQ(view["start_epoch"], *host::start_epoch(::getpid()));
  EXPECT_EQ(view["started_at_or_after_claim"], true);
  EXPECT_FALSE(view.contains("authorizes_reclaim"));
  // A claim a minute in the future makes the same process count as started before the claim.
  EXPECT_EQ(process_view(::getpid(), std::nullopt, static_cast<std::int64_t>(now()) + 60)["started_at_or_after_claim"],
            false);
}

TEST_F(RuntimeCgroupDirs, AnUnreadableCgroupIsNeverTakenForAnEmptyOne) {
  const std::string self = std::to_string(::getpid());
  const std::string readable = cgroup("container", self + "\n");
  const std::string broken = (root_ / "conmon").string();
  // A directory named cgroup.procs makes the read fail with EISDIR, which is an error rather than
  // absence.
  fs::create_directories(fs::path(broken) / "cgroup.procs");  // a directory where the list should be
  // The exact error text that the report must carry, both per directory and in observation_errors.
  const std::string error = "cannot read " + broken + "/cgroup.procs: Is a directory (os error 21)";

  // One absent directory plus one unreadable one: known is false, so no command-line search runs
  // even though no scope exists.
  json alone = runtime_processes_in(kRuntimeId, 0, {{"container", (root_ / "none").string()}, {"conmon", broken}});
  EXPECT_EQ(alone["known"], false);
  EXPECT_EQ(alone["observation_errors"], json::array({error}));
  EXPECT_EQ(alone["reason"], "cgroup membership could not be established; an unreadable scope is not empty");
  EXPECT_EQ(alone["cgroups_known_absent"], false);
  EXPECT_EQ(alone["authorizes_reclaim"], false);
  // source still reads cmdline_fallback because it follows only whether some scope exists, not
  // whether the search ran.
  EXPECT_EQ(alone["source"], "cmdline_fallback");
  EXPECT_EQ(alone["processes"], json::array()) << "no command-line search while a cgroup could not be read";
  EXPECT_EQ(
      alone["cgroups"][1],
      (json{{"role", "conmon"}, {"path", broken}, {"exists", nullptr}, {"member_pids", nullptr}, {"error", error}}));

  // With one readable scope beside the broken one, its member is still listed, but reclaim stays
  // unauthorized.
  json beside = runtime_processes_in(kRuntimeId, 0, {{"container", readable}, {"conmon", broken}});
  EXPECT_EQ(beside["known"], false);
  EXPECT_EQ(beside["authorizes_reclaim"], false);
  EXPECT_EQ(beside["source"], "cgroup_residency");
  ASSERT_EQ(beside["count"], 1);
  EXPECT_EQ(beside["processes"][0]["pid"], ::getpid());
}

// An ID no other process names: made of this process's PID and the clock.
std::string unnamed_id() {
  // Room for two 16-digit hex fields plus the terminating NUL.
  char tail[33];
  std::snprintf(tail, sizeof tail, "%016llx%016llx", static_cast<unsigned long long>(::getpid()),
                static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  // Padding with 'e' makes 64 lowercase hex characters, so the ID passes valid_container_id.
  return std::string(32, 'e') + tail;
}

// Processes whose command line names an ID, for as long as the object lives.
class Stragglers {
 public:
  // Each child runs sh -c "read line" with the ID as $0, so the ID appears in its command line.
  // The piped stdin keeps read waiting, so the child stays alive.
  Stragglers(const std::string& id, int n) {
    for (int i = 0; i < n; ++i) {
      Command command("/bin/sh", {"-c", "read line", "straggler-" + id});
      command.stdin_mode = Stdin::pipe;
      auto child = spawn(command);
      // A failed spawn is skipped here; the test's assertion on size() catches the shortfall.
      if (child) children_.push_back(std::make_unique<Child>(std::move(*child)));
    }
  }
  std::size_t size() const { return children_.size(); }

 private:
  std::vector<std::unique_ptr<Child>> children_;  // killed and reaped when destroyed
};

TEST_F(RuntimeCgroupDirs, WithBothCgroupsAbsentProcessesNamingTheIdAreShownNeverAuthorized) {
  const std::string straggler_id = unnamed_id();
  ASSERT_TRUE(valid_container_id(straggler_id));
  const std::vector<std::pair<std::string, std::string>> absent = {{"container", (root_ / "a").string()},
                                                                   {"conmon", (root_ / "b").string()}};
  // Before any straggler exists the search finds none, and two absent directories make the absence
  // known.
  json none = runtime_processes_in(straggler_id, 0, absent);
  EXPECT_EQ(none["source"], "cmdline_fallback");
  EXPECT_EQ(none["known"], true);
  EXPECT_EQ(none["cgroups_known_absent"], true);
  EXPECT_EQ(none["authorizes_reclaim"], false);
  EXPECT_EQ(none["processes"], json::array());

  // Two more processes than the bound, so the cap is exercised.
  Stragglers stragglers(straggler_id, static_cast<int>(kCmdlineScanBound) + 2);
  ASSERT_EQ(stragglers.size(), kCmdlineScanBound + 2);
  json found = runtime_processes_in(straggler_id, 0, absent);
  EXPECT_EQ(found["authorizes_reclaim"], false);
  ASSERT_EQ(found["count"], kCmdlineScanBound) << "the search stops at its bound";
  for (const json& view : found["processes"]) {
    EXPECT_EQ(view["authorizes_reclaim"], false);
    EXPECT_EQ(view["cgroup_procs_file"], nullptr);
    // program is the first command-line word, and comm is the kernel's short name of the shell.
    EXPECT_EQ(view["program"], "/bin/sh");
    EXPECT_EQ(view["comm"], "sh");
  }
  // An ID that is not one names nothing, not every process.
  EXPECT_EQ(runtime_processes_in("", 0, absent)["processes"], json::array());
}

}  // namespace
}  // namespace zandrel::containment
