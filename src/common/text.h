#pragma once
// Text at the boundary between bytes and strings: UTF-8 decoding, Unicode
// whitespace, line splitting, and number parsing with fixed error texts.

#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel {

// Bytes decoded as UTF-8, each maximal ill-formed subsequence replaced by one
// U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// nullopt when `bytes` is valid UTF-8; otherwise the error text, e.g.
// "invalid utf-8 sequence of 1 bytes from index 5" or
// "incomplete utf-8 byte sequence from index 7".
std::optional<std::string> utf8_error(std::string_view bytes);

// Checks UTF-8 and returns the text unchanged, or the error text.
Result<std::string> strict_utf8(std::string_view bytes);

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim(std::string_view text);
// Splits UTF-8 text on runs of Unicode White_Space.
std::vector<std::string_view> split_whitespace(std::string_view text);
// Lines split on "\n", each without one trailing "\r"; a final line without
// "\n" counts, no empty line follows a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// Unsigned decimal integer: an optional "+", one or more ASCII digits.
Result<std::uint64_t> parse_u64(std::string_view text);
// Signed decimal integer: an optional "+" or "-", one or more ASCII digits.
Result<std::int64_t> parse_i64(std::string_view text);
// Decimal floating-point number, with an optional "+"; "inf" and "nan" parse
// (callers check finiteness where it matters).
Result<double> parse_f64(std::string_view text);

// `text` in double quotes, with only the quote and the backslash escaped:
// how operator messages quote a value they found.
std::string double_quoted(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
// Lowercase hex digits only, exactly `length` of them.
bool is_lower_hex(std::string_view text, std::size_t length);
// The hyphenated UUID form: 36 bytes, hyphens at 8, 13, 18 and 23, hex
// digits of either case elsewhere; no version or variant check.
bool is_uuid_text(std::string_view text);

}  // namespace zandrel
