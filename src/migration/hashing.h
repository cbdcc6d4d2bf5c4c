#pragma once
// SHA-256 digests as "/usr/bin/sha256sum" prints them (64 lowercase hex
// digits). Source and destination hash with the same tool, so a document's
// bytes and the file they were written to always give the same digest.

#include "common/result.h"

#include <string>
#include <string_view>

namespace zandrel::migration {

// Digest of a file.
Result<std::string> sha256(const std::string& path);
// Digest of bytes fed through the tool's standard input.
Result<std::string> sha256_bytes(std::string_view bytes);

}  // namespace zandrel::migration
