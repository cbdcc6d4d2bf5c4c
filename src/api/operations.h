#pragma once
// The operation table: which names exist, which are allowed in
// observation-only mode, and who performs each.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

#include <string_view>

namespace zandrel::api {

struct OperationEntry {
  std::string_view name;
  bool read_only;  // allowed in observation-only mode
  Result<json> (*perform)(const db::Connection& db, const json& request, std::string_view name);
};

// nullptr for a name that is not an operation.
const OperationEntry* find_operation(std::string_view name);

}  // namespace zandrel::api
