#pragma once
// The one place journaled operations act: called by the journal once per
// attempt with the validated request.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"
#include "lifecycle/request.h"

#include <cstdint>
#include <string>

namespace zandrel::lifecycle {

// Applies the gates every generic operation shares and runs the operation
// (or hands it to the migration, transfer, recovery or restore operation
// that owns it). Returns the result or an error, usually a Failure.
Result<json> perform(const db::Connection& db, std::int64_t attempt_id, const std::string& operation_id,
                     const std::string& universe_uuid, const Request& request);

}  // namespace zandrel::lifecycle
