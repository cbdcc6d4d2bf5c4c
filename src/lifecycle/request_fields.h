#pragma once
// The field rules shared by every journaled request: present text,
// identifiers and UUIDs.

#include "common/json.h"
#include "common/result.h"

#include <string>
#include <string_view>

namespace zandrel::lifecycle {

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

}  // namespace zandrel::lifecycle
