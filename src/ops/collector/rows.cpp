/*
 * Runs a query and turns each row into a JSON object whose keys are the given column names, taken
 * by position. NULL and INTEGER columns keep their types, and every other column goes through
 * row.text.
 */
#include "ops/collector/rows.h"

namespace zandrel::collector {

Result<std::vector<json>> row_objects(const db::Connection& db, const std::string& sql, const std::string& key,
                                      const std::vector<std::string>& columns) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, sql));
  // An empty key skips binding, so the SQL must then have no parameter.
  if (!key.empty()) stmt.bind(1, key);
  return db::all_rows<json>(stmt, [&](const db::Statement& row) -> Result<json> {
    json object = json::object();
    for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
      const std::string& name = columns[static_cast<std::size_t>(i)];
      switch (row.column_type(i)) {
        case SQLITE_NULL:
          object[name] = nullptr;
          break;
        case SQLITE_INTEGER: {
          ZANDREL_ASSIGN(std::int64_t value, row.integer(i));
          object[name] = value;
          break;
        }
        default: {
          // If row.text fails for a column, the ZANDREL_ASSIGN returns that error and the whole
          // read fails.
          ZANDREL_ASSIGN(std::string value, row.text(i));
          object[name] = std::move(value);
        }
      }
    }
    return object;
  });
}

}  // namespace zandrel::collector
