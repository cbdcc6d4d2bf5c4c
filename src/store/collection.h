#pragma once
// What the collector leaves behind: one tombstone per collected universe
// (the first collection; never removed) and a history entry for every
// collection ever recorded.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zandrel::store {

struct CollectionRecord {
  std::string universe_uuid;
  std::string class_name;
  std::int64_t class_number = 0;
  std::string container_id;
  bool container_absent = false;
  std::string checkpoint_operation_id;
  std::string collected_by_operation;
  std::int64_t collected_at = 0;
  json proof;
};

// The universe's tombstone view with its `occurrences` (the collection
// history), or nullopt.
Result<std::optional<json>> tombstone(const db::Connection& db, const std::string& universe_uuid);
// The universe's collection history entries, oldest first.
Result<json> collection_history(const db::Connection& db, const std::string& universe_uuid);
// Whether a collection proved this container of the universe absent.
Result<bool> collected_absent(const db::Connection& db, const std::string& universe_uuid,
                              const std::string& container_id);
// Records a collection: a history entry (once per collecting operation) and
// the tombstone (once per universe). True when the tombstone was inserted.
// Called inside the collector's transaction.
Result<bool> record_collection(const db::Connection& db, const CollectionRecord& record);

}  // namespace zandrel::store
