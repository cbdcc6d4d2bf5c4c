/*
 * Uses lstat, so a final symbolic link is reported as not a regular file instead of being
 * followed. Only ENOENT means absent; any other lstat failure becomes an OS error.
 */
#include "store/regular_file.h"

#include "common/files.h"
#include "common/text.h"

#include <sys/stat.h>

#include <cerrno>

namespace zandrel::store {

Result<FileProbe> regular_file(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileProbe{};
    return os_error("inspect", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return error(lossy_utf8(path) + " is not a regular file");
  return FileProbe{true, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace zandrel::store
