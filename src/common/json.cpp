/*
 * Parses JSON through nlohmann's SAX interface into a DOM built by a local handler. The handler
 * tracks open containers on an explicit stack of pointers, so depth can be bounded before any
 * recursion happens. parse_json screens the raw bytes, runs a strict SAX parse and returns either
 * the handler's root or its first error text. The remaining functions are thin output forms over
 * dump, an equality that keeps integer and float types apart, and accessors that give nullptr,
 * null or nullopt instead of throwing on missing or mistyped members.
 */
#include "common/json.h"

#include <vector>

namespace zandrel {
namespace {

// Builds the DOM while counting depth; nlohmann's own parser has no depth
// limit, and its dump() recurses.
class StrictDomBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(number_integer_t v) {
    // The lexer yields a signed zero only for "-0"; keep its sign as a float.
    if (v == 0) return put(json(-0.0));
    return put(json(v));
  }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(json::object()); }
  // The key is held until the next value arrives; place then uses it as the slot in the innermost
  // object.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) { return fail(ex.what()); }

  json root;
  std::string error;

 private:
  // Only the first failure text is kept, so a later parse_error call cannot overwrite a depth
  // error.
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  // Returns the stored element so that an opened container can be pushed onto the stack. The
  // pointers on the stack stay valid because a parent receives no new children while its child is
  // still open. A duplicate key replaces the earlier value in the same slot.
  json* place(json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json container) {
    // With a limit of 127, the 127th nested open is accepted with 126 entries on the stack, and
    // the 128th is refused with 127 entries.
    if (stack_.size() >= kMaxJsonDepth)
      return fail("JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<json*> stack_;
  std::string key_;
};

}  // namespace

Result<json> parse_json(std::string_view text) {
  // The UTF-8 byte order mark is checked byte by byte and refused before parsing.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF)
    return error("syntax error: a byte order mark is not JSON");
  if (text.find('\0') != std::string_view::npos) return error("syntax error: NUL byte in JSON text");
  StrictDomBuilder builder;
  bool parsed = false;
  try {
    // The final argument asks for a strict parse, which makes anything after the single value an
    // error, such as "{} {}" or "{}x".
    parsed = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return error(ex.what());
  }
  // A failed parse with no text from the handler is reported as a plain "syntax error".
  if (!parsed) return error(builder.error.empty() ? "syntax error" : builder.error);
  return std::move(builder.root);
}

std::string dump_compact(const json& value) { return value.dump(); }

// The replace handler substitutes U+FFFD for each invalid UTF-8 sequence instead of throwing.
std::string dump_compact_lossy(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Keys come out sorted because nlohmann's default object type is an ordered map.
std::string dump_document(const json& value) { return value.dump(2) + "\n"; }

std::string json_string_literal(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

bool json_equal(const json& a, const json& b) {
  // is_number_integer is true for both signed and unsigned values, so this branch catches every
  // integer, and a float on either side makes the result false.
  const bool a_int = a.is_number_integer();  // signed or unsigned
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<json::number_unsigned_t>() == b.get<json::number_unsigned_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned())
      return a.get<json::number_integer_t>() == b.get<json::number_integer_t>();
    // In a mixed pair, the signed value must be non-negative and equal the unsigned one: signed 5
    // equals unsigned 5, while signed -1 never equals any unsigned value.
    const json& s = a.is_number_unsigned() ? b : a;
    const json& u = a.is_number_unsigned() ? a : b;
    const auto sv = s.get<json::number_integer_t>();
    return sv >= 0 && static_cast<json::number_unsigned_t>(sv) == u.get<json::number_unsigned_t>();
  }
  // Past this point, no integers remain, so a differing type is always unequal; for example, null
  // against false.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Equal sizes together with each key of a finding an equal value in b mean b holds no extra
      // key.
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_equal(it.value(), *other)) return false;
      }
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_equal(a[i], b[i])) return false;
      return true;
    }
    case json::value_t::number_float:
      // Floats are compared with ==, so -0.0 equals 0.0 here.
      return a.get<double>() == b.get<double>();
    default:
      return a == b;
  }
}

// Parsed non-negative integers are unsigned, and signed ones come from C++ code; a negative signed
// value or a float gives nullopt.
std::optional<std::uint64_t> json_u64(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The address of the stored element is returned, so it is valid only while the object is alive
  // and unchanged.
  return it == object.end() ? nullptr : &*it;
}

json member_or_null(const json& object, std::string_view key) {
  const json* m = member(object, key);
  return m ? *m : json(nullptr);
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
  const json* m = member(object, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// A missing member and a non-string member both become "", exactly like a member whose value is
// the empty string.
std::string text_member(const json& object, std::string_view key) { return string_member(object, key).value_or(""); }

const json* nested(const json& object, std::string_view outer, std::string_view inner) {
  const json* o = member(object, outer);
  return o ? member(*o, inner) : nullptr;
}

json copy_or_null(const json* value) { return value ? *value : json(nullptr); }

bool is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }
bool is_true(const json* value) { return value && is_true(*value); }
bool is_true(const json& object, std::string_view key) { return is_true(member(object, key)); }
// A missing member, or a member that is not a boolean, is neither true nor false.
bool is_false(const json* value) { return value && value->is_boolean() && !value->get<bool>(); }

}  // namespace zandrel
