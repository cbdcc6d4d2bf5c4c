#pragma once
// The identity of a journaled request: its complete JSON text, compact, with
// object members in ascending byte order. A retry under the same operation
// ID must produce the stored text byte for byte, so this form is frozen:
// any change to it (escaping, number formatting, key order) turns every
// retry of an existing operation into a refusal.

#include "common/json.h"
#include "common/result.h"

#include <string>

namespace zandrel::journal {

Result<std::string> request_identity(const json& request);

}  // namespace zandrel::journal
