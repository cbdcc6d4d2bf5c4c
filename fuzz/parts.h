// One fuzz input cut at its first NUL bytes into `count` texts (the last
// takes the rest; missing ones are empty), so one input can steer several
// readers at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

inline std::vector<std::string_view> nul_parts(const std::uint8_t* data, std::size_t size, std::size_t count) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (parts.size() + 1 < count) {
    const std::size_t nul = all.find('\0', from);
    if (nul == std::string_view::npos) break;
    parts.push_back(all.substr(from, nul - from));
    from = nul + 1;
  }
  parts.push_back(all.substr(from));
  while (parts.size() < count) parts.push_back({});
  return parts;
}
