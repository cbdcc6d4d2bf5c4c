/*
 * Pins the observable behaviour of the text helpers: maximal-subpart replacement, the first-fault
 * messages, Unicode-only trimming, line and word splitting, and the exact forms and error texts
 * the number parsers accept.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zandrel {
namespace {

// A std::string, so expected outputs can concatenate one replacement per subpart.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(LossyUtf8, ReplacesEachMaximalSubpart) {
  // Each expected output holds one replacement per maximal subpart. E.g. E2 82 before "x" is one
  // subpart, while F0 80 80 is three, since 80 is below the bound after F0.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x80\x80", kFffd + kFffd + kFffd},
      {"a\xE2\x82", "a" + kFffd},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"\xE2\x82x", kFffd + "x"},
      {"\xFF\xC0\xAF", kFffd + kFffd + kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lossy_utf8(c.in), c.out);
  }
}

TEST(Utf8Error, NamesTheFirstFault) {
  EXPECT_EQ(utf8_error("valid \xC3\xA9"), std::nullopt);
  EXPECT_EQ(utf8_error("hello\xFFworld"), "invalid utf-8 sequence of 1 bytes from index 5");
  EXPECT_EQ(utf8_error("ab\xE2\x82x"), "invalid utf-8 sequence of 2 bytes from index 2");
  EXPECT_EQ(utf8_error("abcdefg\xE2\x82"), "incomplete utf-8 byte sequence from index 7");
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim("\xC2\xA0\xE2\x80\x83id\xE3\x80\x80"), "id");  // NBSP, EM SPACE, IDEOGRAPHIC SPACE
  EXPECT_EQ(trim("\xE2\x80\x8Bid"), "\xE2\x80\x8Bid");          // ZERO WIDTH SPACE is not white space
  EXPECT_EQ(trim("   "), "");
  // An ill-formed byte stops trimming and is kept; only the space after it goes.
  EXPECT_EQ(trim("a\xFF "), "a\xFF");
}

TEST(SplitLines, DropsOneCarriageReturnAndNoTrailingEmptyLine) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
  // Only the carriage return directly before the newline is dropped.
  EXPECT_EQ(split_lines("a\r\r\n"), (V{"a\r"}));
  // Empty text yields no lines, not one empty line.
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_whitespace(" a \xC2\xA0 b\tc "), (V{"a", "b", "c"}));
}

TEST(ParseNumbers, AcceptExactlyTheDecimalForms) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
    const char* error;
  } unsigned_cases[] = {
      {"0", 0, nullptr},
      {"+42", 42, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"0x10", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : unsigned_cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_u64(c.text);
    if (c.value) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // INT64_MIN parses because negatives accumulate downward.
  EXPECT_EQ(*parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*parse_i64("+07"), 7);
  EXPECT_EQ(parse_i64("-9223372036854775809").error().message, "number too small to fit in target type");
  EXPECT_EQ(parse_i64("-").error().message, "invalid digit found in string");
}

TEST(ParseNumbers, FloatsAreLocaleFreeAndDecimal) {
  EXPECT_DOUBLE_EQ(*parse_f64("0.75"), 0.75);
  EXPECT_DOUBLE_EQ(*parse_f64("+1.5e2"), 150.0);
  EXPECT_TRUE(std::isinf(*parse_f64("inf")));
  // Refused in turn: empty, a sign after '+', a comma, a hex float, a bare exponent, a leading
  // space, letters.
  for (const char* bad : {"", "+-1", "1,5", "0x1p3", "1e", " 1", "abc"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_f64(bad).ok());
  }
}

}  // namespace
}  // namespace zandrel
