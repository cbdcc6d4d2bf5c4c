/*
 * Holds the field rules that journaled operations use to check their requests. Each rule first
 * takes the member as non-empty text, then tests its form with plain ASCII character checks, and
 * returns either the value or a fixed message. The first failing check decides the message, so
 * text() runs before any form check.
 */
#include "journal/request_fields.h"

#include "common/text.h"

namespace zandrel::journal {
namespace {

// Explicit ranges keep the test ASCII-only and independent of the locale, unlike std::isalnum.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Result<std::string> text(const json& request, std::string_view field) {
  auto value = string_member(request, field);
  if (!value || value->empty()) return error("Missing " + std::string(field));
  return *value;
}

// The length is checked first, so a long value is refused before any scan; an empty value passes.
bool token_form(std::string_view value) {
  if (value.size() > kMaxTokenBytes) return false;
  for (char c : value)
    if (!ascii_alnum(c) && c != '-') return false;
  return true;
}

Status token(std::string_view value) {
  if (!token_form(value)) return error("Identifier must contain 1-80 ASCII letters, digits or hyphens");
  return ok_status();
}

bool is_uuid(std::string_view value) { return is_uuid_text(value); }

bool full_image_id(std::string_view image) {
  constexpr std::string_view prefix = "sha256:";
  // The length must be exactly 71, that is 7 prefix bytes plus 64 digits, and the prefix is
  // checked before any digit.
  if (image.size() != prefix.size() + 64 || image.substr(0, prefix.size()) != prefix) return false;
  for (char c : image.substr(prefix.size()))
    if (!hex_digit(c)) return false;
  return true;
}

bool full_container_id(std::string_view id) {
  if (id.size() != 64) return false;
  // Only lowercase hex is accepted, unlike image IDs, which accept either case.
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> image_field(const json& request) {
  ZANDREL_ASSIGN(std::string value, text(request, "image"));
  if (!full_image_id(value)) return error("Use a full local sha256 image ID");
  return value;
}

Result<std::string> uuid_field(const json& request, const char* field, const char* message) {
  ZANDREL_ASSIGN(std::string value, text(request, field));
  if (!is_uuid(value)) return error(message);
  return value;
}

Result<std::string> checkpoint_operation_id_field(const json& request) {
  ZANDREL_ASSIGN(std::string value, text(request, "checkpoint_operation_id"));
  // This uses its own message naming the field, not the generic identifier text of token().
  if (!token_form(value)) return error("checkpoint_operation_id must contain 1-80 ASCII letters, digits or hyphens");
  return value;
}

Result<std::string> authorization_id_field(const json& request) {
  return uuid_field(request, "authorization_id", "authorization_id must be a UUID");
}

// The bound is inclusive: with max 10, the value 10 gives 10 and 11 gives nullopt.
std::optional<std::uint64_t> bounded_integer(const json* value, std::uint64_t max) {
  if (!value) return std::nullopt;
  auto number = json_u64(*value);
  if (!number || *number > max) return std::nullopt;
  return number;
}

}  // namespace zandrel::journal
