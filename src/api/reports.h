#pragma once
// The observation reports answered from the database.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

namespace zandrel::api {

// {"host_uuid": <stored host UUID>}
Result<json> identity(const db::Connection& db);
// {"observations": [the 20 newest log rows, newest first]}
Result<json> observations(const db::Connection& db);

}  // namespace zandrel::api
