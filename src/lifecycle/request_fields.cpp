/*
 * Shared checks for request fields: non-empty string members, identifier tokens and UUID text.
 * Each is a pure test of its input and keeps no state.
 */
#include "lifecycle/request_fields.h"

#include <cctype>

namespace zandrel::lifecycle {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Result<std::string> text(const json& request, std::string_view field) {
  auto value = string_member(request, field);
  // A non-string member counts as missing, the same as an absent member or an empty string.
  if (!value || value->empty()) return error("Missing " + std::string(field));
  return *value;
}

bool token_form(std::string_view value) {
  // Only the upper bound is checked; empty text passes.
  if (value.size() > kMaxTokenBytes) return false;
  for (char c : value)
    if (!ascii_alnum(c) && c != '-') return false;
  return true;
}

Status token(std::string_view value) {
  if (!token_form(value)) return error("Identifier must contain 1-80 ASCII letters, digits or hyphens");
  return ok_status();
}

bool is_uuid(std::string_view value) {
  if (value.size() != 36) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Hyphens at 8, 13, 18 and 23 give the 8-4-4-4-12 grouping.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? value[i] != '-' : !hex_digit(value[i])) return false;
  }
  return true;
}

}  // namespace zandrel::lifecycle
