#pragma once
// How many bytes a directory holds on disk, as "/usr/bin/du -sb" counts
// them: the measure of Podman's kept checkpoint files.

#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel::host {

// 0 when du cannot be started or its answer does not begin with a byte
// count (a missing directory among them): the caller's headroom is then the
// whole requirement.
std::uint64_t directory_bytes(const std::string& path);

// The byte count at the head of du's answer, 0 when there is none.
std::uint64_t parse_directory_bytes(std::string_view du_output);

}  // namespace zandrel::host
