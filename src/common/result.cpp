/*
 * Renders an Error for debugging: plain errors as Error, those with details as Failure, message
 * JSON-quoted.
 */
#include "common/result.h"

#include "common/json.h"

namespace zandrel {

std::string Error::debug() const {
  if (!details) return "Error { message: " + json_string_literal(message) + " }";
  return "Failure { message: " + json_string_literal(message) + ", details: " + dump_compact(*details) + " }";
}

}  // namespace zandrel
