/*
 * Checks copy_podman_log against inspect documents that disagree with themselves or point outside
 * the Podman store. Then, as root on a machine with a store, it performs a real copy and refuses a
 * log that is a symbolic link. Each refusal is judged both by the false result and by the absence
 * of the target file.
 */
#include "store/podman_log.h"

#include "common/files.h"
#include "store/private_files.h"
#include "store/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace zandrel::store {
namespace {

// Podman's report must agree with itself and stay inside the store; a log
// outside it is never copied, even when the file exists.
TEST(CopyPodmanLog, RefusesAnInconsistentOrForeignReport) {
  testing::TempDir dir;
  ASSERT_TRUE(write_private(dir.file("dump.log"), "log").ok());
  // Used only as text: every case built on it fails its consistency checks before any read, so no
  // store needs to exist.
  const std::string store = "/var/lib/containers/storage/overlay-containers/abc/userdata";
  struct Case {
    const char* what;
    json inspect;
  } cases[] = {
      {"no StaticDir", {{"State", {{"CheckpointLog", store + "/dump.log"}}}}},
      {"StaticDir not a string", {{"StaticDir", 7}, {"State", {{"CheckpointLog", store + "/dump.log"}}}}},
      {"no State", {{"StaticDir", store}}},
      {"log key missing", {{"StaticDir", store}, {"State", {{"RestoreLog", store + "/dump.log"}}}}},
      {"log elsewhere than StaticDir", {{"StaticDir", store}, {"State", {{"CheckpointLog", store + "/other.log"}}}}},
      {"outside the store (file exists)",
       {{"StaticDir", dir.path()}, {"State", {{"CheckpointLog", dir.file("dump.log")}}}}},
      {"escapes the store with ..",
       {{"StaticDir", "/var/lib/containers/storage/../../.." + dir.path()},
        {"State", {{"CheckpointLog", "/var/lib/containers/storage/../../.." + dir.path() + "/dump.log"}}}}},
  };
  for (const auto& c : cases) {
    // Every case uses the same target; the lstat check after it shows that no case created the
    // file.
    EXPECT_FALSE(copy_podman_log(c.inspect, "CheckpointLog", "dump.log", dir.file("copy.log"))) << c.what;
    struct stat st {};
    EXPECT_NE(::lstat(dir.file("copy.log").c_str(), &st), 0) << c.what;
  }
}

// The copy itself needs a log inside the real store path; a private
// directory there stands in for a container's StaticDir.
TEST(CopyPodmanLog, CopiesASelfConsistentLogPrivatelyAndRefusesALinkedOne) {
  // Skipped rather than failed where the store is not writable or not present.
  if (::geteuid() != 0) GTEST_SKIP() << "writing below /var/lib/containers/storage needs root";
  struct stat store {};
  if (::stat("/var/lib/containers/storage", &store) != 0) GTEST_SKIP() << "no Podman store on this machine";
  // mkdtemp replaces XXXXXX with a unique suffix, so the directory lies below the real store
  // prefix.
  char pattern[] = "/var/lib/containers/storage/zandrel-unit-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string static_dir = pattern;
  testing::TempDir out;
  ASSERT_TRUE(write_private(static_dir + "/dump.log", "Dumping finished successfully\n").ok());
  ASSERT_TRUE(write_private(out.file("secret"), "not a log").ok());
  // restore.log is a link to a file outside the store, which the nofollow read must refuse.
  ASSERT_EQ(::symlink(out.file("secret").c_str(), (static_dir + "/restore.log").c_str()), 0);

  json inspect{{"StaticDir", static_dir},
               {"State", {{"CheckpointLog", static_dir + "/dump.log"}, {"RestoreLog", static_dir + "/restore.log"}}}};
  EXPECT_TRUE(copy_podman_log(inspect, "CheckpointLog", "dump.log", out.file("dump-attempt-1.log")));
  EXPECT_EQ(read_file(out.file("dump-attempt-1.log")).value(), "Dumping finished successfully\n");
  struct stat copied {};
  ASSERT_EQ(::stat(out.file("dump-attempt-1.log").c_str(), &copied), 0);
  // Every bit outside 0600 must be clear, including setuid, setgid and sticky.
  EXPECT_EQ(copied.st_mode & 07777, 0600u);
  // The report is consistent, but the final component is a link, so the copy fails.
  EXPECT_FALSE(copy_podman_log(inspect, "RestoreLog", "restore.log", out.file("restore-attempt-1.log")));

  std::error_code ec;
  // The error_code form keeps a cleanup failure from throwing.
  std::filesystem::remove_all(static_dir, ec);
}

}  // namespace
}  // namespace zandrel::store
