#pragma once

#include "common/result.h"
#include "common/sqlite.h"

#include <string>

namespace zandrel::store {

// This host's UUID as recorded when the state was first opened.
Result<std::string> host_uuid(const db::Connection& db);

}  // namespace zandrel::store
