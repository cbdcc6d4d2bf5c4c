#pragma once
// Files the migration machinery keeps under the state directory: written
// through a partial name and renamed into place, so that a reader never sees
// half a file, readable by root only, and durable before anything in the
// database can vouch for them.

#include "common/files.h"
#include "common/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel::store {

// Bytes read by read_bounded at most.
inline constexpr std::uint64_t kReadLimit = 8388608;
// Appended by read_bounded when the file held more than kReadLimit bytes.
inline constexpr std::string_view kTruncationMarker = "\n[truncated by Zandrel after 8388608 bytes]\n";
// Bytes kept by tail.
inline constexpr std::size_t kTailBytes = 2000;

// The name a file is written under before it is renamed to `path`: the text
// after the last dot of the file name becomes "partial-write", or
// ".partial-write" is appended when the name has no extension
// ("b.tar.zst" -> "b.tar.partial-write", "dump" -> "dump.partial-write").
std::string partial_name(std::string_view path);

// Writes `bytes` to `path` with mode 0600: through the partial name, synced,
// renamed over any existing file, and the directory synced after the rename.
// A failure leaves the partial file behind; the next write reuses it.
Status write_private(const std::string& path, std::string_view bytes);

// Copies `source` to `target` the same way; returns the bytes copied.
Result<std::uint64_t> copy_private(const std::string& source, const std::string& target);
// The same from a descriptor already open for reading; `source` names it in
// error texts.
Result<std::uint64_t> copy_private_from(int from, const std::string& source, const std::string& target);

// A new file open for writing with mode 0600; one already there (or a
// link) is an error, so an attempt never writes into another's evidence.
Result<Fd> create_new_private(const std::string& path);

// The first kReadLimit bytes of a file, followed by kTruncationMarker when
// the file held more.
Result<std::string> read_bounded(const std::string& path);
// As read_bounded, but a symbolic link as the final component is refused.
Result<std::string> read_bounded_nofollow(const std::string& path);

// The last kTailBytes of text decoded leniently, starting at a character
// boundary.
std::string tail(std::string_view bytes);

}  // namespace zandrel::store
