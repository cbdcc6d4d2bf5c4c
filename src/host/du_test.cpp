/*
 * Checks that only a leading unsigned decimal count, optionally preceded by "+", is read from du's
 * answer, and that every other answer gives 0.
 */
#include "host/du.h"

#include <gtest/gtest.h>

namespace zandrel::host {
namespace {

TEST(DirectoryBytes, OnlyALeadingByteCountCounts) {
  struct Case {
    const char* out;
    std::uint64_t bytes;
  } cases[] = {
      {"4096\t/var/lib/x\n", 4096},   {"+17 /x\n", 17},   {"", 0},          {"+ /x", 0}, {"-5 /x", 0}, {"12a /x", 0},
      {"99999999999999999999 /x", 0}, {"\xff\xfe 12", 0}, {"  \n 8\t/x", 8}};
  for (const auto& c : cases) EXPECT_EQ(parse_directory_bytes(c.out), c.bytes) << c.out;
  // du prints no count for a missing directory, so the result is 0.
  EXPECT_EQ(directory_bytes("/nonexistent/zandrel-du-test"), 0u);
}

}  // namespace
}  // namespace zandrel::host
