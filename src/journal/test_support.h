#pragma once
// What a unit test lends an operation: a state database with the whole
// schema, a private state directory laid out as the daemon lays it out, and
// a Podman layer bound to its scratch directory.

#include "host/podman.h"
#include "journal/operation.h"
#include "store/layout.h"
#include "store/test_support.h"

namespace zandrel::testing {

struct TestState {
  TempDir dir;
  db::Connection db = state_db();
  store::Layout layout{dir.path()};
  host::Podman podman{layout.podman_tmp()};
  journal::Context ctx{db, layout, podman};
};

}  // namespace zandrel::testing
