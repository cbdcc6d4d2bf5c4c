#pragma once
// Opening the state directory: the database, the host binding and the
// directories the other modules keep below it.

#include "common/result.h"
#include "common/sqlite.h"

#include <string>

namespace zandrel::api {

inline constexpr const char* kDifferentHost =
    "State belongs to a different host; explicit identity adoption required";

// Creates the state directory and its database, binds it to this machine,
// keeps the first host UUID, and prepares the Podman scratch, migrations,
// inbox and outbox directories.
Result<db::Connection> open_state(const std::string& state_dir);

}  // namespace zandrel::api
