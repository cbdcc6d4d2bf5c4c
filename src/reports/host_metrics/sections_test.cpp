/*
 * Drives the text parsers and read_bounded with literal inputs and checks both accepted values and
 * exact error messages. Some expected messages come from the number and UTF-8 parsers, so wording
 * changes there break these tests. read_bounded is exercised on a real temporary file at, above
 * and below the size bound.
 */
#include "reports/host_metrics/host_metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace zandrel::host_metrics {
namespace {

TEST(Memory, KibReadsTheFirstMatchingLineStrictly) {
  struct Case {
    std::string text;
    // When bytes is nullopt, the call must fail with exactly err.
    std::optional<std::uint64_t> bytes;  // nullopt: refused with `err`
    std::string err;
  };
  // 18014398509481983 is 2^54 − 1, the largest value accepted, and one more is refused as
  // overflow. The duplicate-key and "MemTotalX:" rows show that the first line starting with the
  // key wins.
  const Case cases[] = {
      {"MemTotal:       16384 kB\n", 16384ull * 1024, ""},
      {"MemTotal: +1 kB", 1024, ""},
      {"MemTotal: 0 kB\n", 0, ""},
      {"MemTotal: 18014398509481983 kB\n", 18014398509481983ull * 1024, ""},
      {"MemTotal: 18014398509481984 kB\n", std::nullopt, "Memory value overflow"},
      {"MemTotal: 1 kB\nMemTotal: 2 kB\n", 1024, ""},
      {"MemTotalX: 5 kB\nMemTotal: 2 kB\n", 2048, ""},
      {"MemTotal:5 kB\n", 5120, ""},
      {"MemFree: 1 kB\n", std::nullopt, "MemTotal: is absent"},
      {" MemTotal: 1 kB\n", std::nullopt, "MemTotal: is absent"},
      {"memtotal: 1 kB\n", std::nullopt, "MemTotal: is absent"},
      {"MemTotal:\n", std::nullopt, "Memory value is absent"},
      {"MemTotal: 16 MB\n", std::nullopt, "Unexpected memory unit or shape"},
      {"MemTotal: 16 kB extra\n", std::nullopt, "Unexpected memory unit or shape"},
      {"MemTotal: 16\n", std::nullopt, "Unexpected memory unit or shape"},
      {"MemTotal: -16 kB\n", std::nullopt, "invalid digit found in string"},
      {"MemTotal: 99999999999999999999 kB\n", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    // The key includes the colon, so "MemTotalX:" does not match it.
    auto got = parse_memory::kib(c.text, "MemTotal:");
    if (c.bytes) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message, c.err) << c.text;
    }
  }
}

TEST(Memory, SectionNeedsBothFiguresInOrder) {
  // The MemFree line between the two keys is ignored. 4 kB becomes 4096 and 3 kB becomes 3072.
  auto ok = memory_section("MemTotal: 4 kB\nMemFree: 1 kB\nMemAvailable: 3 kB\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok,
            (json{{"known", true}, {"source", "procfs meminfo"}, {"total_bytes", 4096}, {"available_bytes", 3072}}));
  // A missing second key reports that key by name.
  EXPECT_EQ(memory_section("MemTotal: 4 kB\n").error().message, "MemAvailable: is absent");
  EXPECT_EQ(memory_section("MemTotal: 4 kB\nMemAvailable: 5 kB\n").error().message,
            "Available memory exceeds total memory");
}

TEST(Load, ThreeFiniteNonNegativeNumbers) {
  // The trailing "2/345 6789" fields are ignored, and "+3" parses as 3.
  auto ok = load_section("0.50 1.25 +3 2/345 6789\n");
  ASSERT_TRUE(ok.ok());
  // The expected text lists keys in sorted order, so this comparison depends on the json type's
  // key ordering.
  EXPECT_EQ(ok->dump(), R"({"known":true,"load_15m":3.0,"load_1m":0.5,"load_5m":1.25,"source":"procfs loadavg"})");
  // Shows that −0.0 is reported without its sign.
  EXPECT_EQ(load_section("-0.0 0 0").value()["load_1m"].dump(), "0.0");

  // The bad inputs are: too few numbers, empty input, NaN, a negative, infinity, a non-number, and
  // a value that overflows double.
  for (std::string bad : {"0.5 1.0", "", "nan 1 1", "1 -0.5 1", "1 1 inf", "1 x 1 2", "1 1 1e999"})
    EXPECT_FALSE(load_section(bad).ok()) << bad;
}

TEST(Storage, OneHeaderAndOneValueLine) {
  // Whitespace-only and "\r" lines are skipped, and surrounding spaces are trimmed before
  // splitting.
  auto ok = storage_section("     1B-blocks      Avail\n\n  \r\n 1000 250\n\n");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(*ok, (json{{"known", true},
                       {"source", "Podman info and filesystem statistics"},
                       {"name", "Podman graph-root filesystem"},
                       {"total_bytes", 1000},
                       {"available_bytes", 250}}));
  // A leading plus sign is accepted by parse_u64.
  EXPECT_EQ(storage_section("x\n+5 +5\n").value()["available_bytes"], 5);

  // The checks run in this order, so whitespace-only input is reported as having no header rather
  // than no value.
  const std::pair<std::string, std::string> refused[] = {
      {"", "Filesystem observation has no header"},
      {" \n\t\n", "Filesystem observation has no header"},
      {"size avail\n", "Filesystem observation has no value"},
      {"size avail\n1 1\n2 2\n", "Filesystem observation returned multiple values"},
      {"size avail\n1000\n", "Filesystem availability is absent"},
      {"size avail\n1000 10 5\n", "Invalid filesystem capacity observation"},
      {"size avail\n10 11\n", "Invalid filesystem capacity observation"},
      {"size avail\n10 -1\n", "invalid digit found in string"},
  };
  for (const auto& [text, err] : refused) EXPECT_EQ(storage_section(text).error().message, err) << text;
}

TEST(Unknown, MarkerNamesOnlyTheSource) {
  EXPECT_EQ(unknown("procfs loadavg"),
            (json{{"known", false}, {"source", "procfs loadavg"}, {"reason", "Observation unavailable"}}));
}

TEST(ReadBounded, RefusesOversizedAndInvalidText) {
  const std::string path = ::testing::TempDir() + "zandrel-read-bounded";
  // Each write replaces the whole file, and the temporary stream is closed before the next read.
  auto write = [&](const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };

  // Exactly kKernelFileBound bytes is accepted in full.
  write(std::string(kKernelFileBound, 'a'));
  auto at_bound = read_bounded(path);
  ASSERT_TRUE(at_bound.ok());
  EXPECT_EQ(at_bound->size(), kKernelFileBound);

  write(std::string(kKernelFileBound + 1, 'a'));
  EXPECT_EQ(read_bounded(path).error().message, "Kernel observation exceeded its size bound");

  // "MemTotal: " is 10 bytes, so the 0xff byte sits at index 10, as the message states.
  write("MemTotal: \xff kB\n");
  EXPECT_EQ(read_bounded(path).error().message, "invalid utf-8 sequence of 1 bytes from index 10");

  // After removal, the open fails and the read is an error.
  std::remove(path.c_str());
  EXPECT_FALSE(read_bounded(path).ok());
}

}  // namespace
}  // namespace zandrel::host_metrics
