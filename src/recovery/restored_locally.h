#pragma once
// Ownership through a local restore: the source host resumed its own
// checkpoint, and the container it produced belongs to the universe again.

#include "common/result.h"
#include "common/sqlite.h"

#include <string>

namespace zandrel::recovery {

// The condition, on verified operations, of the partial index that holds the
// verified local restores; the query names it word for word so the index serves.
inline constexpr const char* kLocalRestoreRequestTerm = "request LIKE '%\"operation\":\"migration_restore_local\"%'";

// A verified migration_restore_local of this universe produced the container.
Result<bool> restored_locally(const db::Connection& db, const std::string& universe_uuid,
                              const std::string& container_id);

}  // namespace zandrel::recovery
