/*
 * Tests the strict JSON front end: inputs that must be refused or accepted, the nesting limit, how
 * -0 is typed, byte-exact compact and document output, throwing versus replacing output on invalid
 * UTF-8, and the separation of integers from floats in json_equal.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace zandrel {
namespace {

TEST(ParseJson, RefusesWhatStrictJsonRefuses) {
  const std::string bom = "\xEF\xBB\xBF{}";
  // The explicit length of 7 keeps the NUL and the junk after it; built from a plain literal, the
  // string would end at the NUL.
  const std::string nul = std::string("{}\0junk", 7);
  // The cases cover an empty text, whitespace only, two values, trailing junk, a trailing comma,
  // single quotes, a leading zero, NaN, invalid UTF-8 inside a string, and an exponent too large
  // for a double.
  const std::string cases[] = {bom, nul, "", " ", "{} {}", "{}x", "[1,]", "{'a':1}", "01", "NaN", "\"\xFF\"", "1e400"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_json(text).ok());
  }
}

TEST(ParseJson, AcceptsAnyValueWithSurroundingWhitespace) {
  for (const char* text : {" {} ", "[]", "3", "\"x\"", "null", "true\r", "\t[1, 2.5]\r "}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_json(text).ok());
  }
}

TEST(ParseJson, LimitsNesting) {
  // A depth of n gives n '[' followed by n ']'; exactly kMaxJsonDepth must pass, and one more must
  // fail with a message that mentions nesting.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)).ok());
  auto too_deep = parse_json(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_NE(too_deep.error().message.find("nesting"), std::string::npos);
  // Far deeper than the stack would allow a recursive dump to go.
  EXPECT_FALSE(parse_json(nested(100000)).ok());
}

TEST(ParseJson, NegativeZeroStaysAFloat) {
  auto v = parse_json("{\"a\":-0,\"b\":0,\"c\":-1}");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)["a"].is_number_float());
  EXPECT_FALSE(json_u64((*v)["a"]).has_value());
  // A plain 0 is parsed as unsigned, while "-0" went through number_integer and became the float
  // -0.0, so dump shows them differently.
  EXPECT_TRUE((*v)["b"].is_number_unsigned());
  EXPECT_EQ(dump_compact(*v), "{\"a\":-0.0,\"b\":0,\"c\":-1}");
}

// Stored request texts are compared byte for byte with texts written by later
// runs, so the writer's output is frozen here.
TEST(DumpJson, GoldenTexts) {
  // The first case shows keys sorted by bytes ("B", "_", "a", "b", then "é"). The second shows
  // float formatting and an integer too large for 64 bits turning into a double. The last two are
  // the unsigned and signed extremes kept exact.
  struct Case {
    const char* input;
    const char* compact;
  } cases[] = {
      {"{\"b\":1,\"a\":[],\"B\":{},\"\xC3\xA9\":2,\"_\":3}", "{\"B\":{},\"_\":3,\"a\":[],\"b\":1,\"\xC3\xA9\":2}"},
      {"[1e20, 1e-5, 2.0, 0.1, 123456789012345678901234567890, -5]", "[1e+20,1e-05,2.0,0.1,1.2345678901234568e+29,-5]"},
      {"\"\\u0001\\b\\f\\n\\r\\t\\\"\\\\/\\u00e9\\u2028\"", "\"\\u0001\\b\\f\\n\\r\\t\\\"\\\\/\xC3\xA9\xE2\x80\xA8\""},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = parse_json(c.input);
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_EQ(dump_compact(*v), c.compact);
  }
  EXPECT_EQ(dump_document(json{{"b", json::array()}, {"a", {{"x", 1}}}}),
            "{\n  \"a\": {\n    \"x\": 1\n  },\n  \"b\": []\n}\n");
}

TEST(DumpJson, InvalidUtf8IsReplacedOnlyWhereAsked) {
  json bad = std::string("a\xFF");
  // The strict form throws on the 0xFF byte, while the lossy form emits EF BF BD, the UTF-8
  // encoding of U+FFFD.
  EXPECT_THROW((void)dump_compact(bad), json::type_error);
  EXPECT_EQ(dump_compact_lossy(bad), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonEqual, IntegersAndFloatsNeverMeet) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"2", "2", true},
      {"2", "2.0", false},
      {"2.0", "2.0", true},
      {"-0", "0", false},
      {"[1,{\"a\":2}]", "[1,{\"a\":2}]", true},
      {"{\"a\":2}", "{\"a\":2.0}", false},
      {"{\"a\":1}", "{\"a\":1,\"b\":1}", false},
      {"\"x\"", "\"x\"", true},
      {"null", "false", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Both sides are parsed and dereferenced directly; every case is valid JSON.
    EXPECT_EQ(json_equal(*parse_json(c.a), *parse_json(c.b)), c.equal);
  }
  // Values built in memory from signed integers equal parsed unsigned ones.
  EXPECT_TRUE(json_equal(json(std::int64_t{5}), *parse_json("5")));
}

}  // namespace
}  // namespace zandrel
