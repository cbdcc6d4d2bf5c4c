// What the checkpoint tests share: the texts a verified checkpoint carries,
// the files of its attempts, and what Podman and tar say of its archive.
#pragma once

#include "common/control_files.h"
#include "common/process.h"
#include "migration_support.h"

#include <filesystem>
#include <string>
#include <vector>

namespace zandrel::integration {

namespace fs = std::filesystem;

inline constexpr const char* kAuthority =
    "This checkpoint does not authorize restore on any host and does not release the reservation. Only "
    "migration_authorize_transfer issues a handoff, and only a verified destination outcome bound to it ends the "
    "reservation.";
inline constexpr const char* kScope =
    "experimental source-side checkpoint: default rootful Podman store, network-disabled, mount-free, journal-owned "
    "container with musl processes, packaged zandrel-vzcriu 3.15.5.3 through its private-path shim";

class CheckpointTest : public MigrationTest {
 public:
  static std::string attempt_file(const std::string& prefix, std::int64_t attempt, const std::string& suffix) {
    return prefix + std::to_string(attempt) + suffix;
  }
  // The entries `tar -tf` lists, sorted.
  static std::vector<std::string> archive_entries(const fs::path& archive) {
    auto listed = run(Command("/usr/bin/tar", {"-tf", archive.string()}));
    std::vector<std::string> entries;
    if (!listed || !listed->status.success()) return entries;
    for (std::string_view line : split_lines(listed->out)) entries.emplace_back(line);
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  // The position of the first checkpoint command in the Podman call log.
  size_t checkpoint_call_index() {
    const auto all = calls();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].size() >= 2 && all[i][0] == "container" && all[i][1] == "checkpoint") return i;
    return all.size();
  }
};

}  // namespace zandrel::integration
