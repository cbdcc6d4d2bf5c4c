#include "ops/restore/operation_dir.h"

#include "common/files.h"
#include "common/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace zandrel::restore {
namespace {

constexpr std::array<std::string_view, 6> kBeforeClaim = {
    "handoff.json",          "manifest.json",          "checkpoint.tar.zst",
    "handoff.partial-write", "manifest.partial-write", "checkpoint.tar.partial-write"};

bool copied_before_claim(std::string_view name) {
  for (std::string_view allowed : kBeforeClaim)
    if (name == allowed) return true;
  return false;
}

}  // namespace

Status prepare_operation_dir(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return os_error("inspect", path, errno);
    return create_private_dir(path);
  }
  if (!S_ISDIR(st.st_mode)) return error("The operation directory path is not a directory");
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return os_error("read directory", path, errno);
  Status verdict = ok_status();
  errno = 0;
  for (dirent* entry = ::readdir(dir); entry; entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat entry_st{};
    const bool regular = ::fstatat(::dirfd(dir), entry->d_name, &entry_st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(entry_st.st_mode);
    if (!regular || !copied_before_claim(name)) {
      verdict = error("The operation directory holds " + lossy_utf8(name) +
                      " without a restore claim; refusing to reuse it");
      break;
    }
    errno = 0;
  }
  if (verdict && errno != 0) verdict = os_error("read directory", path, errno);
  ::closedir(dir);
  return verdict;
}

}  // namespace zandrel::restore
