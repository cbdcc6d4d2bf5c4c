#pragma once
// Opening the state directory: the database with its whole schema, the host
// binding, and the directories kept below it. Runs once, at start.

#include "common/result.h"
#include "common/sqlite.h"
#include "store/layout.h"

#include <string>

namespace zandrel::store {

inline constexpr const char* kDifferentHost = "State belongs to a different host; explicit identity adoption required";

// What the daemon holds for the life of the process and lends to each
// request.
struct State {
  db::Connection db;
  Layout layout;
};

// Creates the state directory (private) and its database, applies the
// schema, binds the state to this machine, keeps the first host UUID, and
// prepares the directories below it. The Podman scratch directory is emptied
// by the caller through the Podman layer.
Result<State> open_state(const std::string& state_dir);

}  // namespace zandrel::store
