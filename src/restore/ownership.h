#pragma once
// Ownership on the destination side: which containers this host's verified
// restores produced.

#include "common/result.h"
#include "common/sqlite.h"

#include <string>

namespace zandrel::restore {

// A restored claim of this universe names the container, and the claim's
// migration_restore operation is verified in the journal with that container.
Result<bool> restored_here(const db::Connection& db, const std::string& universe_uuid,
                           const std::string& container_id);
// The container is named by a restored claim, or a verified create or clone
// of this host's journal produced it.
Result<bool> verified_owner(const db::Connection& db, const std::string& container_id);

}  // namespace zandrel::restore
