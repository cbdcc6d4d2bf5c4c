/*
 * Looks up this host's UUID in the metadata table. A missing row is an error, not an empty value.
 */
#include "store/host_uuid.h"

namespace zandrel::store {

Result<std::string> host_uuid(const db::Connection& db) {
  ZANDREL_ASSIGN(auto value, db::query_text(db, "SELECT value FROM metadata WHERE key='host_uuid'"));
  if (!value) return error("Host UUID is not recorded in the state database");
  return *value;
}

}  // namespace zandrel::store
