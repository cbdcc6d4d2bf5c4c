#pragma once
// The reports answered from the state database: this host's identity and
// the newest rows of the observation log.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

namespace zandrel::reports {

// {"host_uuid": <stored host UUID>}
Result<json> identity(const db::Connection& db);
// {"observations": [the 20 newest log rows, newest first]}
Result<json> observations(const db::Connection& db);

}  // namespace zandrel::reports
