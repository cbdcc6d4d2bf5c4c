#pragma once
// The ownership rule: a container may be started, stopped, deleted or cloned
// from only when this host's journal proves it made (or restored) that very
// container for this universe, and no completed migration or collection has
// ended that proof since.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

#include <string>

namespace zandrel::lifecycle {

// Success when the container is owned; otherwise a plain error whose text
// begins with `role` ("Target", "Clone source", ...). Database and JSON errors
// are returned as they are.
Status owned(const db::Connection& db, const std::string& universe_uuid, const json& doc, const std::string& role);

}  // namespace zandrel::lifecycle
