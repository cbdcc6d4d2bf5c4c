// The host measurements: hashing, free space, unit state and runtime
// command texts, against the real tools of this machine where they exist.
#include "common/text.h"
#include "host/df.h"
#include "host/runtime_kit.h"
#include "host/sha256.h"
#include "host/systemd.h"
#include "store/host_uuid.h"
#include "store/private_files.h"
#include "store/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zandrel::store {
namespace {

using host::available_bytes;
using host::busy_state;
using host::command_text;
using host::parse_available_bytes;
using host::sha256;
using host::sha256_bytes;

// The digest the tests expect for the three bytes abc, in lowercase hexadecimal; both hashing
// forms must produce it.
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, FileAndBytesFormsAgree) {
  testing::TempDir dir;
  ASSERT_TRUE(write_private(dir.file("abc"), "abc").ok());
  EXPECT_EQ(sha256(dir.file("abc")).value(), kAbcDigest);
  EXPECT_EQ(sha256_bytes("abc").value(), kAbcDigest);
  // A document larger than a pipe buffer hashes like its file.
  std::string big(1 << 20, 'z');
  ASSERT_TRUE(write_private(dir.file("big"), big).ok());
  EXPECT_EQ(sha256_bytes(big).value(), sha256(dir.file("big")).value());
}

TEST(Sha256, ReportsAFileThatCannotBeHashed) {
  testing::TempDir dir;
  // A name starting with "-" is a path, not an option.
  ASSERT_TRUE(write_private(dir.file("-n"), "abc").ok());
  // The matching digest proves that the dash-led name reached the hash as a file path.
  EXPECT_EQ(sha256(dir.file("-n")).value(), kAbcDigest);
  auto missing = sha256(dir.file("absent"));
  ASSERT_FALSE(missing.ok());
  // A missing file is an error naming the path, not an empty digest.
  EXPECT_EQ(missing.error().message, "sha256sum failed for " + dir.file("absent"));
}

TEST(AvailableBytes, ParsesOneMeasurementAfterTheHeader) {
  struct Case {
    const char* output;
    std::optional<std::uint64_t> value;
    const char* message;
  } cases[] = {
      {"Avail\n123456\n", 123456, nullptr},
      {"  Avail  \r\n\n  +42 \r\n\n", 42, nullptr},
      {"Avail\n18446744073709551615\n", UINT64_MAX, nullptr},
      {"", std::nullopt, "/usr/bin/df returned no header for /p"},
      {"\n \n", std::nullopt, "/usr/bin/df returned no header for /p"},
      {"Avail\n", std::nullopt, "/usr/bin/df returned no available-byte measurement for /p"},
      {"Avail\n1\n2\n", std::nullopt, "/usr/bin/df returned more than one available-byte measurement for /p"},
      {"Avail\n-1\n", std::nullopt,
       "/usr/bin/df returned an invalid available-byte measurement \"-1\" for /p: invalid digit found in string"},
      {"Avail\n18446744073709551616\n", std::nullopt,
       "/usr/bin/df returned an invalid available-byte measurement \"18446744073709551616\" for /p: number too large "
       "to fit in target type"},
      {"Avail\n1\"2\n", std::nullopt,
       "/usr/bin/df returned an invalid available-byte measurement \"1\\\"2\" for /p: invalid digit found in string"},
  };
  // Each case either parses to its value or fails with exactly its message. The cases show that
  // blank lines and CR are skipped, surrounding spaces and a leading + are accepted, UINT64_MAX
  // fits and one more overflows.
  for (const auto& c : cases) {
    // /p is only a label carried into the messages.
    auto got = parse_available_bytes(c.output, "/p");
    if (c.value) {
      ASSERT_TRUE(got.ok()) << c.output << got.error().message;
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.ok()) << c.output;
      EXPECT_EQ(got.error().message, c.message);
    }
  }
}

TEST(AvailableBytes, MeasuresARealFilesystemAndReportsDfFailures) {
  testing::TempDir dir;
  auto avail = available_bytes(dir.path());
  ASSERT_TRUE(avail.ok()) << avail.error().message;
  EXPECT_GT(*avail, 0u);
  // A path that does not exist makes df exit with status 1.
  auto missing = available_bytes(dir.file("absent"));
  ASSERT_FALSE(missing.ok());
  // Only a prefix is fixed, because df's own words follow it; rfind from position 0 returning 0 is
  // a starts-with check.
  EXPECT_EQ(missing.error().message.rfind(
                "/usr/bin/df failed for " + dir.file("absent") + " with status exit status: 1: ", 0),
            0u)
      << missing.error().message;
}

TEST(UnitBusy, OnlyInactiveAndFailedMeanNotBusy) {
  struct Case {
    const char* state;
    bool busy;
  } cases[] = {{"inactive", false},    {"failed", false},      {" inactive\n", false},
               {"\tfailed \n", false}, {"active", true},       {"", true},
               {"activating", true},   {"deactivating", true}, {"Inactive", true}};
  // Only the exact lowercase words inactive and failed, after trimming whitespace, mean not busy.
  // Empty, transitional and capitalised states all count as busy.
  for (const auto& c : cases) EXPECT_EQ(busy_state(c.state), c.busy) << '"' << c.state << '"';
}

TEST(CommandText, RunsInTheRuntimeEnvironment) {
  ::setenv("INVOCATION_ID", "from-the-service-manager", 1);
  auto path = command_text("/usr/bin/printenv", "PATH");
  EXPECT_TRUE(path.succeeded);
  // The child sees the fixed PATH asserted here, not the test process's PATH.
  EXPECT_EQ(path.text, "/opt/zandrel-vzcriu-kit/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  auto invocation = command_text("/usr/bin/printenv", "INVOCATION_ID");
  // printenv exits nonzero for an unset variable, so failure with empty text shows that
  // INVOCATION_ID was removed.
  EXPECT_FALSE(invocation.succeeded);
  EXPECT_EQ(invocation.text, "");
  ::unsetenv("INVOCATION_ID");

  // Output then error output, trimmed as one text.
  auto both = command_text("/bin/sh", "-c");  // sh: "-c: option requires an argument"
  EXPECT_FALSE(both.succeeded);
  EXPECT_NE(both.text, "");
  // Trimming again changes nothing, so the combined text was already trimmed.
  EXPECT_EQ(both.text, std::string(trim(both.text)));

  // A program that cannot start: the operating system's own words.
  auto absent = command_text("/nonexistent/tool", "--version");
  EXPECT_FALSE(absent.succeeded);
  // When the program cannot start, the text is the operating system's error message, not command
  // output.
  EXPECT_EQ(absent.text, "No such file or directory (os error 2)");
}

TEST(HostUuid, ReadsTheRecordedIdentity) {
  auto db = testing::memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE metadata(key TEXT PRIMARY KEY,value TEXT NOT NULL)").ok());
  // The table exists but has no host_uuid row, which is an error.
  EXPECT_FALSE(host_uuid(db).ok());
  ASSERT_TRUE(db.exec("INSERT INTO metadata VALUES('host_uuid','0b6f3a3c-9d51-4c43-8c55-2d1f0a4f5e61')").ok());
  EXPECT_EQ(host_uuid(db).value(), "0b6f3a3c-9d51-4c43-8c55-2d1f0a4f5e61");
}

}  // namespace
}  // namespace zandrel::store
