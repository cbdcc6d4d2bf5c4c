/*
 * Keeps the migration root in a function-local static. prepare creates the directory and sets it
 * to 0700 on every call, but remembers only the first path. migrations_dir fails until prepare has
 * succeeded once.
 */
#include "migration/state_dir.h"

#include "common/files.h"

#include <optional>

namespace zandrel::migration {
namespace {
std::optional<std::string>& root() {
  static std::optional<std::string> path;
  return path;
}
}  // namespace

Status prepare(const std::string& path) {
  ZANDREL_TRY(create_dir_all(path));
  ZANDREL_TRY(set_mode(path, 0700));
  // A later prepare with a different path still creates that directory, but the remembered root
  // stays the first one.
  if (!root()) root() = path;
  return ok_status();
}

Result<std::string> migrations_dir() {
  if (!root()) return error("Migration state directory not prepared");
  return *root();
}

}  // namespace zandrel::migration
