#pragma once
// The ownership rule, answered in one place: a container may be started,
// stopped, deleted or cloned from only when this host's journal proves it
// made (or restored) that very container for this universe, and no
// completed migration or collection has ended that proof since.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

#include <string>

namespace zandrel::universe {

// Success when the container described by the inspect document is owned;
// otherwise a plain error whose text begins with `role` ("Target", "Clone
// source", ...). Database and JSON errors are returned as they are.
Status owned(const db::Connection& db, const std::string& universe_uuid, const json& doc, const std::string& role);

// A restored claim of this universe names the container, and the claim's
// migration_restore operation is verified in the journal with that container.
Result<bool> restored_here(const db::Connection& db, const std::string& universe_uuid, const std::string& container_id);
// A verified migration_restore_local of this universe produced the container.
Result<bool> restored_locally(const db::Connection& db, const std::string& universe_uuid,
                              const std::string& container_id);
// The container is named by a restored claim, or a verified create or clone
// of this host's journal produced it.
Result<bool> verified_owner(const db::Connection& db, const std::string& container_id);

}  // namespace zandrel::universe
