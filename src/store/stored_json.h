#pragma once

#include "common/json.h"

#include <optional>
#include <string>

namespace zandrel::store {

// A JSON text kept in a database column, parsed: null when the column is
// NULL or its text does not parse. Stored evidence never fails a read.
json stored_json(const std::optional<std::string>& text);

}  // namespace zandrel::store
