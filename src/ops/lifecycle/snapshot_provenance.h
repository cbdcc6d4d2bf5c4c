#pragma once
// Whether this host's journal proves that a snapshot image was made for this
// universe by one of its own clones, so that deleting the universe may remove
// it.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

#include <string>

namespace zandrel::lifecycle {

// True when the image's operation label names a clone of this universe from
// the source the image was committed from, and, when that clone is verified,
// its recorded snapshot image and source container are this image's. Database
// and JSON errors are returned.
Result<bool> snapshot_provenance(const db::Connection& db, const std::string& universe_uuid, const json& image);

}  // namespace zandrel::lifecycle
