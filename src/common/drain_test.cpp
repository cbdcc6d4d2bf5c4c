#include "common/drain.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace zandrel {
namespace {

// A regular file reads back in full 8192-byte chunks, so what is kept does not
// depend on scheduling.
Drained drain_file_of(std::size_t size) {
  std::FILE* f = std::tmpfile();
  std::string bytes(size, 'a');
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fflush(f);
  std::rewind(f);
  Drained d = drain(fileno(f));
  std::fclose(f);
  return d;
}

TEST(Drain, KeepsAtMostTheLimitAndCountsEverything) {
  Drained small = drain_file_of(300);
  EXPECT_EQ(small.bytes.size(), 300u);
  EXPECT_EQ(small.total, 300u);

  Drained exact = drain_file_of(kDrainLimit);
  EXPECT_EQ(exact.bytes.size(), kDrainLimit);

  Drained big = drain_file_of(kDrainLimit + 5000);
  EXPECT_EQ(big.bytes.size(), kDrainLimit);
  EXPECT_EQ(big.total, kDrainLimit + 5000);
}

}  // namespace
}  // namespace zandrel
