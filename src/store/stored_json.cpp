/*
 * Parses an optional stored JSON text; a NULL column or text that does not parse both yield JSON
 * null.
 */
#include "store/stored_json.h"

namespace zandrel::store {

json stored_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = parse_json(*text);
  return parsed ? std::move(parsed).value() : json(nullptr);
}

}  // namespace zandrel::store
