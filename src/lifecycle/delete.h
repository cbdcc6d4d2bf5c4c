#pragma once
// Delete of a universe: its owned, stopped container, and the snapshot
// images this host's journal proves were made for it. Volumes are never
// touched; images that cannot be proven are kept and reported with the
// reason.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

#include <optional>
#include <string>

namespace zandrel::lifecycle {

// `lookup` is perform's lookup of the container `name`; an absent container
// still has its snapshot images cleaned.
Result<json> delete_universe(const db::Connection& db, const std::string& universe_uuid, const std::string& name,
                             const std::optional<json>& lookup);

}  // namespace zandrel::lifecycle
