#pragma once
// The one JSON front end of the daemon: a strict parser, the two output
// forms, and equality that keeps integers and floats apart.

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel {

using json = nlohmann::json;

// Deepest nesting of arrays and objects accepted by parse_json.
inline constexpr std::size_t kMaxJsonDepth = 127;

// Parses exactly one JSON value (surrounding JSON whitespace allowed).
// Refuses a byte order mark, any NUL byte and nesting deeper than
// kMaxJsonDepth. "-0" is read as the float -0.0 so that it never passes for
// the integer 0.
Result<json> parse_json(std::string_view text);

// Compact form: the wire and the database. Throws json::type_error on
// invalid UTF-8 inside strings; every text that reaches a JSON value is
// decoded leniently first, so that would be a programming error.
std::string dump_compact(const json& value);
// Compact form that replaces invalid UTF-8 instead of throwing; for the
// envelope safety net only, never for stored identities or hashed documents.
std::string dump_compact_lossy(const json& value);
// Document form for files: two-space indentation and a final line feed.
std::string dump_document(const json& value);
// A string as a JSON string literal (invalid UTF-8 replaced).
std::string json_string_literal(std::string_view text);

// Equality in which an integer never equals a float (2 is not 2.0).
bool json_equal(const json& a, const json& b);

// A non-negative integer, however it was built (parsed values are unsigned;
// values built from signed C++ integers are signed). Floats are not integers.
std::optional<std::uint64_t> json_u64(const json& value);

// Member `key` of an object, or nullptr when absent or not an object.
const json* member(const json& object, std::string_view key);
// A copy of member `key`, or null when absent or not an object.
json member_or_null(const json& object, std::string_view key);
// Member `key` as a string, when it is one.
std::optional<std::string> string_member(const json& object, std::string_view key);
// The same, with the empty text for a member that is missing or not a string:
// for comparisons and messages about documents another program wrote.
std::string text_member(const json& object, std::string_view key);
// Member `inner` of member `outer` (Podman's "State"/"Running", a
// manifest's "archive"/"sha256"), or nullptr when either is absent.
const json* nested(const json& object, std::string_view outer, std::string_view inner);
// A copy of the value, or null for none.
json copy_or_null(const json* value);

// Only the JSON boolean true is true: a missing member, 1 or "true" are not,
// since every flag the daemon reads was written by a program as a boolean.
bool is_true(const json& value);
bool is_true(const json* value);
bool is_true(const json& object, std::string_view key);
// Only the JSON boolean false is false (a missing member is neither).
bool is_false(const json* value);

}  // namespace zandrel
