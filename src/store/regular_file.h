#pragma once
// Probing a handoff file without following a final symbolic link.

#include "common/result.h"

#include <cstdint>
#include <string>

namespace zandrel::store {

struct FileProbe {
  bool exists = false;
  std::uint64_t size = 0;
};

// Absent gives exists false; a regular file gives its size; anything else
// (a directory, a link, a device) is the error "<path> is not a regular file".
Result<FileProbe> regular_file(const std::string& path);

}  // namespace zandrel::store
