#pragma once
// The one owner of the database schema: the API's tables, the journal's
// tables and the migration tables, with their indexes. Every batch creates
// only what is missing, so applying the schema again changes nothing.

#include "common/result.h"
#include "common/sqlite.h"

#include <string>
#include <string_view>

namespace zandrel::store {

// A condition on the `operations` table that holds for every stored request
// of one operation kind (stored requests are compact, key-ordered texts). The
// partial index of verified local restores is defined with this term, so a
// query that names it word for word is served by that index. `kind` is one
// of the daemon's own operation names, never outside text.
std::string request_kind_term(std::string_view kind);

// metadata and observations (WAL mode asserted first).
Status apply_base_schema(const db::Connection& db);
// The journal's operations and attempts, the migration tables, the
// collector's tables, and every index. A database that never saw an
// operation then answers every query.
Status apply_operation_schema(const db::Connection& db);
// Both, in that order.
Status apply_schema(const db::Connection& db);

}  // namespace zandrel::store
