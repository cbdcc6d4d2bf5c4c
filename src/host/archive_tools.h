#pragma once
// Reading a checkpoint archive that came from another host: its
// configuration, its entries and its decompressed size, through tar and zstd
// under time and output bounds. The archive is outside input; the tools may
// hang or print without end, and are then ended with everything they started.

#include "common/json.h"
#include "common/process.h"
#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::host {

// Bytes of a bounded command's output that make it an error.
inline constexpr std::uint64_t kBoundedOutputLimit = 4194304;
inline constexpr unsigned kTarBound = 120;
inline constexpr unsigned kZstdBound = 300;

struct BoundedOutput {
  bool succeeded = false;  // exited with status 0
  std::string out;
};

// Runs `command` (its own process group, standard error discarded) and reads
// its standard output; when the output reaches the limit, the whole group
// is killed (so no tar or zstd it started keeps running) and the error is
// "the command produced more than 4194304 bytes of output".
Result<BoundedOutput> bounded_output(Command command);

struct ArchiveContents {
  json config;                       // config.dump, parsed
  std::vector<std::string> entries;  // as tar lists them
};
Result<ArchiveContents> archive_contents(const std::string& archive);
// The contents from what tar printed: config.dump's bytes and the listing.
Result<ArchiveContents> read_contents(std::string_view config_dump, std::string_view listing);

// The number of bytes the archive decompresses to (nothing is kept).
Result<std::uint64_t> uncompressed_bytes(const std::string& archive);

}  // namespace zandrel::host
