#pragma once
// The root of migration artifacts, <state dir>/migrations.

#include "common/result.h"

#include <string>

namespace zandrel::migration {

// Creates the directory with mode 0700 and remembers it (first call only).
Status prepare(const std::string& path);
// The remembered root, or "Migration state directory not prepared".
Result<std::string> migrations_dir();

}  // namespace zandrel::migration
