#pragma once
// Clone: a new universe from the stopped root filesystem of an owned source,
// through a snapshot image committed under the clone's own reference and
// provenance labels. Every retry re-finds its own container or snapshot and
// verifies it; nothing made by another operation is adopted.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"
#include "lifecycle/request.h"

#include <optional>
#include <string>

namespace zandrel::lifecycle {

// `target` is perform's lookup of the new universe's container.
Result<json> clone(const db::Connection& db, const std::string& universe_uuid, const std::string& operation_id,
                   const request::Clone& request, const std::optional<json>& target);

// Bound of the commit, in seconds.
inline constexpr unsigned kCommitBound = 300;

}  // namespace zandrel::lifecycle
