#pragma once
// SHA-256 digests as "/usr/bin/sha256sum" prints them (64 lowercase hex
// digits). Source and destination hash with the same tool, so a document's
// bytes and the file they were written to always give the same digest.

#include "common/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace zandrel::host {

// Digest of a file.
Result<std::string> sha256(const std::string& path);
// Digest of bytes fed through the tool's standard input.
Result<std::string> sha256_bytes(std::string_view bytes);

// The digest in the tool's output. GNU sha256sum escapes a file name holding
// a backslash or a line feed and then marks the whole line with one leading
// backslash, so that marker is dropped; anything but 64 lowercase hex
// digits is refused. `subject` names the input in the error text (nullopt
// for standard input).
Result<std::string> digest_from_output(std::string_view output, const std::optional<std::string>& subject);

}  // namespace zandrel::host
