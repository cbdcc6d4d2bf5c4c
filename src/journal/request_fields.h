#pragma once
// The field rules of journaled requests, each with its fixed message:
// present text, identifiers, UUIDs, image and container IDs, bounded
// integers. Operations validate their own fields with these, in the order
// their table gives.

#include "common/json.h"
#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel::journal {

// Longest operation ID (and any other identifier token) in bytes.
inline constexpr std::size_t kMaxTokenBytes = 80;

// The member's value when it is a non-empty string, else "Missing <field>".
Result<std::string> text(const json& request, std::string_view field);
// Whether the text is at most 80 ASCII letters, digits or hyphens.
bool token_form(std::string_view value);
// 1 to 80 ASCII letters, digits or hyphens (an empty text passes; `text`
// has refused it already), else the identifier message.
Status token(std::string_view value);
// 36 bytes, hyphens at 8, 13, 18 and 23, hex digits (either case) elsewhere.
bool is_uuid(std::string_view value);

// "sha256:" followed by 64 hex digits (either case).
bool full_image_id(std::string_view image);
// 64 lowercase hex digits.
bool full_container_id(std::string_view id);

// `image`: "Missing image", then "Use a full local sha256 image ID".
Result<std::string> image_field(const json& request);
// A UUID field: "Missing <field>", then `message`.
Result<std::string> uuid_field(const json& request, const char* field, const char* message);
// `checkpoint_operation_id`: present, then the identifier rule.
Result<std::string> checkpoint_operation_id_field(const json& request);
// `authorization_id`: present, then a UUID.
Result<std::string> authorization_id_field(const json& request);
// A member that must be a JSON integer within [0, max]: absence, null,
// floats (including 2.0 and -0) and negative numbers give nullopt.
std::optional<std::uint64_t> bounded_integer(const json* value, std::uint64_t max);

}  // namespace zandrel::journal
