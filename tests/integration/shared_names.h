// Names several integration tests use: the universes they act on, the
// graph root and the Podman call that reports it.
#pragma once

#include <string>
#include <vector>

namespace zandrel {

inline constexpr const char* kUniverse = "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c";
inline constexpr const char* kOther = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
inline constexpr const char* kGraphRoot = "/var/lib/containers/storage";
inline const std::vector<std::string> kGraphRootArgs = {"info", "--format", "{{.Store.GraphRoot}}"};

}  // namespace zandrel
