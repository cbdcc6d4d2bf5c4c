/*
 * Holds the process-wide Podman scratch path and recreates it as an empty directory with mode
 * 0700.
 */
#include "lifecycle/scratch.h"

#include "common/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

namespace zandrel::lifecycle {
namespace {
std::optional<std::string>& scratch_path() {
  static std::optional<std::string> path;
  return path;
}
}  // namespace

Status prepare_scratch(const std::string& path) {
  // Only the first path given is kept; a later call with another path still empties the first one.
  if (!scratch_path()) scratch_path() = path;
  return empty_scratch();
}

Result<std::string> scratch_dir() {
  if (!scratch_path()) return error("Podman scratch directory not prepared");
  return *scratch_path();
}

Status empty_scratch() {
  ZANDREL_ASSIGN(std::string path, scratch_dir());
  struct stat st{};
  // remove_all runs only when stat finds something at the path; when stat fails, the code goes
  // straight to creating the directory.
  if (::stat(path.c_str(), &st) == 0) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return error("remove '" + path + "': " + ec.message());
  }
  ZANDREL_TRY(create_dir_all(path));
  // The mode is set after creation, so the result is 0700 whatever create_dir_all applied.
  return set_mode(path, 0700);
}

}  // namespace zandrel::lifecycle
