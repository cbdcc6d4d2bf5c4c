/*
 * Converts between raw bytes and UTF-8 text, and parses numbers with fixed error texts. step_at is
 * the only UTF-8 decoder. lossy_utf8, utf8_error and strict_utf8 walk the bytes by its step
 * lengths. decode_at turns a step into a scalar for trim and split_whitespace, which test it with
 * is_white_space. Trimming from the end goes through white_space_before, which backs up to a
 * possible lead byte and decodes forward from there. The integer parsers accumulate digit by digit
 * with checked arithmetic, and parse_f64 wraps std::from_chars.
 */
#include "common/text.h"

#include <charconv>
#include <cmath>

namespace zandrel {
namespace {

// Appended by lossy_utf8 once per ill-formed step, so a single bad byte grows to three and the
// output can be longer than the input.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One decoding step. length is at least 1 on every path, so each loop over steps advances. When
// valid is false, length is the maximal subpart that gets one replacement.
struct Utf8Step {
  std::size_t length;  // bytes consumed
  bool valid;          // a well-formed scalar value
  bool truncated;      // ill-formed only because the input ended
};

// Decodes one step at `i`. An ill-formed sequence consumes its maximal
// subpart: the longest prefix that could still begin a well-formed sequence,
// or one byte.
Utf8Step step_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {1, true, false};
  std::size_t need;
  // lo and hi bound only the first continuation byte; later ones always take the plain 0x80..0xBF
  // range.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The narrowed bounds reject overlong three-byte forms after 0xE0 and the surrogate range
    // after 0xED.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // After 0xF0 the bound rejects overlong four-byte forms; after 0xF4 it rejects scalars above
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // 0x80..0xC1 and 0xF5..0xFF can start no well-formed sequence, so each is a one-byte
    // ill-formed step.
    return {1, false, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // The input ended before all continuation bytes arrived. The k bytes seen form the subpart,
    // and the truncated flag lets utf8_error call it incomplete.
    if (i + k >= s.size()) return {k, false, true};
    unsigned char t = b(i + k);
    unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    // An out-of-range byte is not consumed, so it is decoded again as the start of the next step.
    // E.g. F0 80 80: the first 80 is below lo 0x90, giving length 1. Each remaining 80 is then a
    // lone one-byte fault, for three replacements in all.
    if (t < l || t > h) return {k, false, false};
  }
  return {need + 1, true, false};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the scalar at `i` of valid-or-lossy text; an ill-formed byte
// counts as a non-space of length one.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* len) {
  Utf8Step st = step_at(s, i);
  // An ill-formed step of any length advances only one byte here, so callers walk over a bad
  // sequence byte by byte. U+FFFD is never white space.
  if (!st.valid) {
    *len = 1;
    return 0xFFFD;
  }
  *len = st.length;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The length comes from step_at, so the masks only ever see a validated sequence. E.g. C2 A0:
  // (0x02 << 6) | 0x20 = 0xA0.
  switch (st.length) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Length of the whitespace character ending at `end` (exclusive), or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Callers pass end > 0. The loop backs up over at most three continuation bytes to the byte that
  // could start the last scalar.
  std::size_t start = end - 1;
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k) --start;
  std::size_t len;
  char32_t c = decode_at(s, start, &len);
  // The step must end exactly at end; otherwise the bytes are not one whole scalar and nothing is
  // trimmed. E.g. for "a", FF, space: the space gives 1. FF then decodes as a one-byte non-space,
  // so 0 ends the trim.
  return (len == end - start && is_white_space(c)) ? len : 0;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Utf8Step st = step_at(bytes, i);
    if (st.valid) {
      out.append(bytes.substr(i, st.length));
    } else {
      out.append(kReplacement);
    }
    i += st.length;
  }
  return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    Utf8Step st = step_at(bytes, i);
    if (!st.valid) {
      // Only the first fault is reported. E.g. "ab" E2 82 "x" fails at index 2 with length 2,
      // because x is no continuation byte.
      if (st.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(st.length) + " bytes from index " + std::to_string(i);
    }
    i += st.length;
  }
  return std::nullopt;
}

Result<std::string> strict_utf8(std::string_view bytes) {
  if (auto e = utf8_error(bytes)) return error(*e);
  return std::string(bytes);
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len;
    char32_t c = decode_at(text, begin, &len);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Stopping at begin keeps the two scans apart, so all-whitespace text yields an empty view.
  while (end > begin) {
    std::size_t len = white_space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  // start is npos between words, and the first byte of the current word inside one.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t len;
    char32_t c = decode_at(text, i, &len);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Looping only while start < size is what leaves no empty line after a final newline, and no
  // lines at all for empty text.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

namespace {
constexpr const char* kEmptyInteger = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";
}  // namespace

Result<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return error(kEmptyInteger);
  std::string_view digits = text;
  // Only '+' is stripped, so "-1" fails on '-' as an invalid digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return error(kInvalidDigit);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return error(kInvalidDigit);
    // Multiply, then add, each step checked. For 18446744073709551616 the last step,
    // 18446744073709551610 + 6, overflows.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value))
      return error(kTooLarge);
  }
  return value;
}

Result<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return error(kEmptyInteger);
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return error(kInvalidDigit);
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return error(kInvalidDigit);
    int d = c - '0';
    // Negative input accumulates downward by subtraction, so INT64_MIN is reachable:
    // -922337203685477580 × 10 − 8 fits.
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, d, &value) : __builtin_add_overflow(value, d, &value)))
      return error(negative ? kTooSmall : kTooLarge);
  }
  return value;
}

Result<double> parse_f64(std::string_view text) {
  std::string_view body = text;
  // The '+' is removed by hand because from_chars takes none. A '-' behind it would then be
  // accepted, so "+-1" is refused here.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body.front() == '-') return error("invalid float literal");
  }
  if (body.empty()) return error("cannot parse float from empty string");
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The whole text must be consumed. "1e" and "0x1p3" parse only a prefix, so they fail.
  if (ptr != body.data() + body.size()) return error("invalid float literal");
  if (ec == std::errc::result_out_of_range) {
    // Like any decimal reader, overflow is infinity and underflow zero.
    bool neg = body.front() == '-';
    auto e = body.find_first_of("eE");
    // The sign right after the exponent marker picks zero, anything else picks infinity, and the
    // leading sign sets the result's sign. E.g. "1e400" becomes HUGE_VAL and "-1e-400" becomes
    // -0.0.
    bool tiny = e != std::string_view::npos && body.substr(e + 1).front() == '-';
    value = tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
  } else if (ec != std::errc()) {
    return error("invalid float literal");
  }
  return value;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen_place ? c != '-' : !hex) return false;
  }
  return true;
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only quote and backslash are escaped; control and non-UTF-8 bytes pass through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace zandrel
