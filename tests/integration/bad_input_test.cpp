// Bad input over the socket: malformed JSON, every request field with a value
// of the wrong type, oversize values, invalid UTF-8 inside strings and deep
// nesting within the 4096-byte line. Each case gets one clear error line; the
// daemon logs exactly the requests that reached dispatch, writes nothing to
// the journal, and keeps serving.

#include "common/json.h"
#include "common/sqlite.h"
#include "fixture/host.h"
#include "shared_names.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zandrel {
namespace {

using testhost::Host;

// 71 characters: "sha256:" followed by 64 hex digits. The oversize case adds one more to reach 72.
const std::string kImage = "sha256:" + std::string(64, 'a');
// 64 hex characters; the oversize case appends a 65th.
const std::string kContainer(64, 'c');
constexpr const char* kInvalidJson = "Invalid JSON";

// A request of `operation` whose fields are all valid.
json valid(const std::string& operation) {
  // These fields are shared by every operation; the branches below add each operation's own, so
  // only the field under test is ever wrong.
  json r{{"operation", operation},
         {"operation_id", "bad-1"},
         {"universe_uuid", kUniverse},
         {"authorization_ref", "ticket 7"}};
  if (operation == "create") {
    r["image"] = kImage;
    r["command"] = {"/bin/true"};
  } else if (operation == "clone") {
    r["source_uuid"] = kOther;
  } else if (operation == "stop") {
    r["timeout_seconds"] = 5;
    r["on_timeout"] = "kill";
  } else if (operation == "migration_preflight") {
    r["container_id"] = kContainer;
    r["image"] = kImage;
    r["source_host_uuid"] = kUniverse;
    r["destination_host_uuid"] = kOther;
  } else if (operation == "migration_authorize_transfer") {
    r["checkpoint_operation_id"] = "cp-1";
    r["destination_host_uuid"] = kOther;
  } else if (operation == "migration_restore_abort") {
    r["authorization_id"] = kOther;
  }
  return r;
}

// r is taken by value, so one valid(...) result can be changed in several cases without affecting
// the others.
json with(json r, const std::string& field, const json& value) {
  r[field] = value;
  return r;
}

// The line of `request` with `field`'s value written as `raw` JSON text.
std::string with_raw(const json& request, const std::string& field, const std::string& raw) {
  std::string line = dump_compact(with(request, field, "\x01"));
  const std::string placeholder = "\"\\u0001\"";
  return line.replace(line.find(placeholder), placeholder.size(), raw);
}

// nested(3) gives "[[[0]]]".
std::string nested(std::size_t depth, const std::string& inner = "0") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

struct Case {
  std::string label;
  std::string line;       // sent with a line feed
  std::string error;      // the reply's error text
  // An empty name means a row is expected whose operation column is empty.
  std::string logged_as;  // the operation name of the log row; "-" when nothing is logged
};

Case request_case(const std::string& label, const json& request, const std::string& error) {
  const json* op = member(request, "operation");
  // When "operation" is missing or is not a string, the expected row has an empty name, so its row
  // reads "|" followed by the reply.
  return {label, dump_compact(request), error, op && op->is_string() ? op->get<std::string>() : ""};
}

std::vector<Case> cases() {
  std::vector<Case> out;
  // Lines that are not exactly one JSON value: answered by the server itself.
  for (std::string line :
       {std::string("{"), std::string("}"), std::string("{\"operation\":}"), std::string("[1,]"),
        std::string("{'operation':'identity'}"), std::string("nul"), std::string("NaN"), std::string("{\"a\":01}"),
        std::string("1 2"), std::string("\"open"), std::string("{\"operation\":\"identity\""),
        std::string("\xef\xbb\xbf{}"), std::string("{}\0{}", 5), std::string("{\"n\":1e400}")})
    out.push_back({"malformed " + line.substr(0, 20), line, kInvalidJson, "-"});

  // Invalid UTF-8 and lone surrogates inside strings never become a value.
  for (std::string bytes :
       {std::string("\xff"), std::string("\xc3"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"),
        std::string("\xf4\x90\x80\x80"), std::string("\\ud800"), std::string("\\udc00x")}) {
    // A bad byte or a lone surrogate escape in the operation name makes the whole line invalid
    // JSON, so it never reaches dispatch.
    out.push_back({"utf-8 in operation", "{\"operation\":\"identity" + bytes + "\"}", kInvalidJson, "-"});
    // The same holds inside a field that would be journaled: the create never runs, and no row is
    // written.
    out.push_back({"utf-8 in a journaled field",
                   "{\"operation\":\"create\",\"operation_id\":\"bad-1\",\"authorization_ref\":\"a" + bytes + "\"}",
                   kInvalidJson, "-"});
  }

  // Every request field with values of the wrong type.
  const std::vector<json> not_text{7, -1.5, json::array(), json::object(), nullptr, true, ""};
  // Eleven text fields times the seven values in not_text give 77 cases. The empty string is
  // included, so it must also count as missing.
  const std::vector<std::pair<std::string, std::string>> text_fields{
      {"create", "operation_id"},
      {"create", "universe_uuid"},
      {"create", "authorization_ref"},
      {"create", "image"},
      {"clone", "source_uuid"},
      {"migration_preflight", "container_id"},
      {"migration_preflight", "source_host_uuid"},
      {"migration_preflight", "destination_host_uuid"},
      {"migration_authorize_transfer", "checkpoint_operation_id"},
      {"migration_authorize_transfer", "destination_host_uuid"},
      {"migration_restore_abort", "authorization_id"}};
  for (const auto& [operation, field] : text_fields)
    for (const json& value : not_text)
      out.push_back(request_case(operation + "." + field + "=" + value.dump(), with(valid(operation), field, value),
                                 "Missing " + field));
  // A non-string operation is logged with an empty name, while the string "operation" is logged
  // under that name.
  for (const json& value : {json(7), json(nullptr), json("operation")})
    out.push_back(
        request_case("operation=" + value.dump(), with(valid("create"), "operation", value), "Unsupported operation"));
  for (const json& value : {json("/bin/true"), json(nullptr), json::object(), json(1)})
    out.push_back(
        request_case("command=" + value.dump(), with(valid("create"), "command", value), "command must be an array"));
  for (const json& value : {json::array({1}), json::array({"/bin/true", nullptr}), json::array({json::array()})})
    out.push_back(request_case("command=" + value.dump(), with(valid("create"), "command", value),
                               "command items must be strings"));
  const std::string observe = "observe_seconds must be an integer from 0 to 30";
  const std::string timeout = "timeout_seconds must be an integer from 0 to 300";
  // 2.0 is refused even though it has an integral value, and 31 lies just past the allowed range.
  for (const json& value : {json("2"), json(2.0), json(-1), json(nullptr), json(true), json(31)})
    out.push_back(
        request_case("observe_seconds=" + value.dump(), with(valid("start"), "observe_seconds", value), observe));
  // "-0" on the wire must not pass for the integer 0.
  out.push_back({"observe_seconds=-0", with_raw(valid("start"), "observe_seconds", "-0"), observe, "start"});
  for (const json& value : {json("5"), json(5.5), json(-5), json(nullptr), json(301), json::array({5})})
    out.push_back(
        request_case("timeout_seconds=" + value.dump(), with(valid("stop"), "timeout_seconds", value), timeout));
  // The comparison is exact: case and a trailing space both matter.
  for (const json& value : {json(1), json("KILL"), json(nullptr), json("kill ")})
    out.push_back(request_case("on_timeout=" + value.dump(), with(valid("stop"), "on_timeout", value),
                               "on_timeout must be \"kill\" or \"leave_running\""));
  for (const json& value : {json("true"), json(1), json::object()})
    out.push_back(request_case("reclaim_processes=" + value.dump(),
                               with(valid("migration_restore_abort"), "reclaim_processes", value),
                               "reclaim_processes must be true or false"));
  for (const auto& [value, error] : std::vector<std::pair<json, std::string>>{
           {json(7), "container_path must be an array"},
           {json::array(), "Container path depth must be 1..4"},
           {json::array({7}), "Invalid container ID"},
           {json::array({kContainer, kContainer, kContainer, kContainer, kContainer}),
            "Container path depth must be 1..4"}})
    out.push_back(request_case("container_path=" + value.dump(),
                               json{{"operation", "container_details"}, {"container_path", value}}, error));

  // Oversize values.
  out.push_back(request_case("operation_id of 81", with(valid("create"), "operation_id", std::string(81, 'a')),
                             "Identifier must contain 1-80 ASCII letters, digits or hyphens"));
  // One character longer than a 36-character UUID.
  out.push_back(request_case("universe_uuid of 37",
                             with(valid("create"), "universe_uuid", std::string(kUniverse) + "0"),
                             "Invalid universe UUID"));
  out.push_back(
      request_case("image of 72", with(valid("create"), "image", kImage + "a"), "Use a full local sha256 image ID"));
  out.push_back(request_case("container_id of 65", with(valid("migration_preflight"), "container_id", kContainer + "c"),
                             "container_id must be a full 64-character lowercase hexadecimal container ID"));
  // 2^64, one past the largest 64-bit unsigned value.
  out.push_back(request_case("observe_seconds beyond 64 bits",
                             with(valid("start"), "observe_seconds", *parse_json("18446744073709551616")), observe));
  out.push_back(request_case("timeout_seconds 1e308", with(valid("stop"), "timeout_seconds", 1e308), timeout));
  // The request is measured with an empty reference, then padded with 4096 minus that size in
  // 'r's, each adding one byte, so the compact line is exactly 4096 bytes. Its "sha256:" image is
  // bad, so the expected error proves the line reached dispatch.
  json long_ref = with(with(valid("create"), "image", "sha256:"), "authorization_ref", "");
  long_ref["authorization_ref"] = std::string(4096 - dump_compact(long_ref).size(), 'r');
  out.push_back(request_case("line of exactly 4096 bytes, bad image", long_ref, "Use a full local sha256 image ID"));
  out.push_back({"line of 4097 bytes", "\"" + std::string(4095, 'x') + "\"", "Request too large", "-"});

  // Deep nesting: the parser's limit is 127 levels, within the line limit.
  out.push_back({"2000 levels", nested(2000), kInvalidJson, "-"});
  // 127 arrays inside the request object make 128 levels, one past the parser's limit.
  out.push_back(
      {"128 levels inside a request", "{\"operation\":\"identity\",\"x\":" + nested(127) + "}", kInvalidJson, "-"});
  // At 120 levels the line parses, but the operation is an array, so it is unsupported and is
  // logged with an empty name.
  out.push_back({"deep operation", "{\"operation\":" + nested(120, "\"identity\"") + "}", "Unsupported operation", ""});
  // The command is an array, but its only item is another array, which gives the item-type error.
  out.push_back({"deep command", with_raw(valid("create"), "command", nested(120, "\"/bin/true\"")),
                 "command items must be strings", "create"});
  return out;
}

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped rather than failed where no simulated host can run.
    if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
    host_ = std::make_unique<Host>(testhost::HostOptions::named("bad-input"));
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    ASSERT_TRUE(host_->start()) << host_->stderr_text();
  }

  // The number of log rows and the newest one as "operation|result".
  std::pair<std::int64_t, std::string> log() {
    auto db = db::Connection::open((host_->state_dir() / "state.sqlite").string());
    EXPECT_TRUE(db.ok());
    // COUNT is cast to text because query_text returns text. A missing row gives 0.
    auto count = db::query_text(*db, "SELECT CAST(COUNT(*) AS TEXT) FROM observations");
    auto last = db::query_text(*db, "SELECT operation||'|'||result FROM observations ORDER BY id DESC LIMIT 1");
    return {std::stoll(count.value().value_or("0")), last.value().value_or("")};
  }
  // Rows of a journal table; 0 when the table was never created.
  std::int64_t rows(const std::string& table) {
    auto db = db::Connection::open((host_->state_dir() / "state.sqlite").string());
    // sqlite_master is checked first, so a table the daemon never created gives 0 rather than a
    // failed query.
    auto exists = db::query_text(*db, "SELECT name FROM sqlite_master WHERE name='" + table + "'");
    if (!exists.value()) return 0;
    return std::stoll(db::query_text(*db, "SELECT CAST(COUNT(*) AS TEXT) FROM " + table).value().value_or("0"));
  }

  std::unique_ptr<Host> host_;
};

TEST_F(BadInput, EachCaseGetsOneClearErrorAndNothingIsJournaled) {
  const std::vector<Case> all = cases();
  for (const Case& c : all) {
    SCOPED_TRACE(c.label + ": " + c.line.substr(0, 120));
    // No case is longer than the oversize line.
    ASSERT_LE(c.line.size(), 4097u);
    const auto before = log();
    const std::string raw = host_->send_raw(c.line + "\n");
    ASSERT_FALSE(raw.empty()) << "no reply; daemon running: " << host_->running() << "\n" << host_->stderr_text();
    // Exactly one reply line: its first line feed must be the last byte.
    EXPECT_EQ(raw.find('\n'), raw.size() - 1) << raw;
    auto reply = parse_json(raw.substr(0, raw.size() - 1));
    ASSERT_TRUE(reply.ok()) << raw;
    EXPECT_EQ((*reply)["ok"], false) << raw;
    EXPECT_EQ((*reply)["error"], c.error) << raw;
    EXPECT_FALSE(reply->contains("details")) << raw;
    const auto after = log();
    // Cases marked "-" must leave the log unchanged. Every other case must add exactly one row,
    // equal to its operation name, "|", and the reply text without its line feed.
    if (c.logged_as == "-") {
      EXPECT_EQ(after.first, before.first) << "a framing reply is not logged";
    } else {
      EXPECT_EQ(after.first, before.first + 1);
      EXPECT_EQ(after.second, c.logged_as + "|" + raw.substr(0, raw.size() - 1));
    }
  }
  // Empty journal tables show that no case got past validation into a state change.
  EXPECT_EQ(rows("operations"), 0);
  EXPECT_EQ(rows("operation_attempts"), 0);
  EXPECT_TRUE(host_->running()) << host_->stderr_text();
  // A normal request at the end shows the daemon is still serving after every case.
  json identity = host_->request({{"operation", "identity"}});
  EXPECT_EQ(identity["ok"], true) << identity;
  std::cout << "[ bad input ] " << all.size() << " cases answered\n";
}

}  // namespace
}  // namespace zandrel
