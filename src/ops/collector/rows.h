#pragma once
// Rows the collector reports as they are stored: one JSON object per row,
// keyed by column name, NULL as null.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

#include <string>
#include <vector>

namespace zandrel::collector {

// Every row of `sql` (bound to `key` as ?1) as an object with the given
// column names in select order. Integer and text columns are kept as
// such; any other type is an error of the read.
Result<std::vector<json>> row_objects(const db::Connection& db, const std::string& sql, const std::string& key,
                                      const std::vector<std::string>& columns);

}  // namespace zandrel::collector
