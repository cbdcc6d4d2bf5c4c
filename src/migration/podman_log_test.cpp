/*
 * Checks that copy_podman_log refuses Podman inspect documents that are incomplete, contradict
 * themselves or point outside Podman's storage. For each case it expects a false return and no
 * copy.log left at the destination.
 */
#include "migration/podman_log.h"

#include "migration/private_files.h"
#include "migration/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zandrel::migration {
namespace {

// Podman's report must agree with itself and stay inside the store; a log
// outside it is never copied, even when the file exists.
TEST(CopyPodmanLog, RefusesAnInconsistentOrForeignReport) {
  testing::TempDir dir;
  ASSERT_TRUE(write_private(dir.file("dump.log"), "log").ok());
  // A path under Podman's storage root, used as StaticDir. The log named in most cases lives under
  // it but does not exist, so those refusals rest on the document's shape.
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
    EXPECT_FALSE(copy_podman_log(c.inspect, "CheckpointLog", "dump.log", dir.file("copy.log"))) << c.what;
    struct stat st{};
    // lstat must fail, so nothing at all was created at the destination, not even a dangling link.
    EXPECT_NE(::lstat(dir.file("copy.log").c_str(), &st), 0) << c.what;
  }
}

}  // namespace
}  // namespace zandrel::migration
