// The stored identity text of a request is compared byte for byte on every
// retry; these goldens pin its form so that no change of serialisation can
// silently turn retries of existing operations into refusals.
#include "journal/request_identity.h"

#include <gtest/gtest.h>

namespace zandrel::journal {
namespace {

TEST(RequestIdentity, GoldenTexts) {
  struct Case {
    const char* received;  // the request line as a client sent it
    const char* identity;
  } cases[] = {
      // Members in ascending byte order at every level, no whitespace.
      {R"({"operation_id":"op-1","operation":"start","universe_uuid":"u","authorization_ref":"r"})",
       R"({"authorization_ref":"r","operation":"start","operation_id":"op-1","universe_uuid":"u"})"},
      {R"( { "b" : { "z" : 1 , "a" : [ 3 , { "y" : null , "x" : true } ] } , "a" : false } )",
       R"({"a":false,"b":{"a":[3,{"x":true,"y":null}],"z":1}})"},
      // Byte order, not alphabetical: upper case before "_" before lower case.
      {R"({"b":1,"_":2,"B":3,"a":4,"é":5,"~":6})", R"({"B":3,"_":2,"a":4,"b":1,"~":6,"é":5})"},
      // Numbers keep their kind: integers stay integers, floats keep a point.
      {R"({"n":[2,2.0,-0,0,-3,18446744073709551615,1e2,0.1,1.5e-7,123456789012345678901234567890]})",
       R"({"n":[2,2.0,-0.0,0,-3,18446744073709551615,100.0,0.1,1.5e-07,1.2345678901234568e+29]})"},
      // Escapes: quote, backslash and controls escaped; "/" and non-ASCII raw.
      {R"({"s":"a\"b\\c\/d\u00e9\u0001\n\t\r\b\f\u001f\u007f\ud83d\ude00"})",
       "{\"s\":\"a\\\"b\\\\c/d\xC3\xA9\\u0001\\n\\t\\r\\b\\f\\u001f\x7f\xF0\x9F\x98\x80\"}"},
      // Duplicate members: the last one wins.
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"e":{},"l":[]})", R"({"e":{},"l":[]})"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.received);
    ASSERT_TRUE(parsed.ok()) << c.received << ": " << parsed.error().message;
    EXPECT_EQ(request_identity(*parsed).value(), c.identity) << c.received;
  }
}

}  // namespace
}  // namespace zandrel::journal
