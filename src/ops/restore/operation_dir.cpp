/*
 * Decides whether a restore operation directory may be used before a claim exists. A missing
 * directory is created private, a path that is not a directory is refused, and an existing
 * directory is accepted only while it holds nothing but regular files under the six names copied
 * before a claim.
 */
#include "ops/restore/operation_dir.h"

#include "common/files.h"
#include "common/text.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace zandrel::restore {
namespace {

// The three inbox files, plus their partial-write names left by an interrupted copy.
constexpr std::array<std::string_view, 6> kBeforeClaim = {"handoff.json",           "manifest.json",
                                                          "checkpoint.tar.zst",     "handoff.partial-write",
                                                          "manifest.partial-write", "checkpoint.tar.partial-write"};

bool copied_before_claim(std::string_view name) {
  for (std::string_view allowed : kBeforeClaim)
    if (name == allowed) return true;
  return false;
}

}  // namespace

Status prepare_operation_dir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only absence leads to creation. Any other lstat failure is reported with its errno.
    if (errno != ENOENT) return os_error("inspect", path, errno);
    return create_private_dir(path);
  }
  if (!S_ISDIR(st.st_mode)) return error("The operation directory path is not a directory");
  ZANDREL_ASSIGN(std::vector<std::string> names, dir_entries(path));
  for (const std::string& name : names) {
    struct stat entry_st {};
    // lstat does not follow links, so a symbolic link or a directory under an allowed name is
    // refused like an unknown name. An empty directory passes.
    const bool regular = ::lstat(join_path(path, name).c_str(), &entry_st) == 0 && S_ISREG(entry_st.st_mode);
    if (!regular || !copied_before_claim(name))
      return error("The operation directory holds " + lossy_utf8(name) +
                   " without a restore claim; refusing to reuse it");
  }
  return ok_status();
}

}  // namespace zandrel::restore
