#pragma once
// The migration tables: reservations, transfer authorizations, restore
// claims, archived reservations, tombstones and the collection history.

#include "common/result.h"
#include "common/sqlite.h"

namespace zandrel::migration {

// Creates every migration table and index when missing and back-fills the
// collection history from the tombstones. Safe to repeat; a database that
// never saw a migration then answers every gate.
Status ensure_schema(const db::Connection& db);

}  // namespace zandrel::migration
