#pragma once
// Facts of the migration records that end a container's ownership through
// the create or clone that first made it.

#include "common/result.h"
#include "common/sqlite.h"

#include <string>

namespace zandrel::migration {

// A collection proved this container of the universe absent.
Result<bool> collected_absent(const db::Connection& db, const std::string& universe_uuid,
                              const std::string& container_id);
// A reservation of this container (live or archived) reached "transferred".
Result<bool> transferred_away(const db::Connection& db, const std::string& universe_uuid,
                              const std::string& container_id);

}  // namespace zandrel::migration
