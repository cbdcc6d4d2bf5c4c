#pragma once
// A clone's snapshot image: its reference, the provenance labels the commit
// puts on it, and finding it in Podman's image list.

#include "common/json.h"
#include "common/result.h"

#include <string>
#include <string_view>

namespace zandrel::lifecycle {

inline constexpr const char* kSnapshotForLabel = "io.zandrel.snapshot-for";
inline constexpr const char* kSnapshotOperationLabel = "io.zandrel.snapshot-operation";
inline constexpr const char* kSnapshotSourceLabel = "io.zandrel.snapshot-source-container";
// Every snapshot reference is a tag in this repository.
inline constexpr std::string_view kSnapshotRepository = "localhost/zandrel-clone:";

// "localhost/zandrel-clone:" + the clone's operation ID.
std::string snapshot_reference(std::string_view operation_id);
// An image tag must begin with a letter, digit or underscore; an operation ID
// may begin with a hyphen and then cannot name a snapshot. Refused with a
// plain error before anything is asked of Podman.
Status require_taggable(std::string_view operation_id);
// The first entry of an image list whose Names contain `reference` exactly.
const json* image_named(const json& images, const std::string& reference);

}  // namespace zandrel::lifecycle
