#pragma once

#include "common/result.h"
#include "common/sqlite.h"

namespace zandrel::lifecycle {

// Creates the operations and attempts tables, then the migration tables,
// when missing. Safe to repeat.
Status ensure_schema(const db::Connection& db);

}  // namespace zandrel::lifecycle
