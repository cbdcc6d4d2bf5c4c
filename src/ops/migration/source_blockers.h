#pragma once
// The parts of the source assessment that are judgements over what was
// read: the blockers an inspection document shows by itself, the cgroup the
// assessment may read, and the room a checkpoint needs on each filesystem.
// Each blocker text is fixed, and their order is the order of the checks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "ops/migration/requests.h"

namespace zandrel::migration {

// The request's binding to this host and to the observed container, and the
// container's shape, checked against the qualified envelope: the hosts,
// the container ID, the image (and its presence in `images`, Podman's image
// listing), a running state, no network, no mounts, no privilege, no TTY.
std::vector<std::string> container_blockers(const SourceFacts& request, const json& doc, const std::string& host_uuid,
                                            const json& images);

// State.CgroupPath when it names a libpod scope the daemon may read: a
// path under the libpod prefix that cannot climb out of it.
std::optional<std::string> libpod_scope(const json& doc);

// The room one filesystem must hold on its own for a dump: twice the
// resident memory, the writable layer and the headroom, saturating.
std::uint64_t required_bytes(std::uint64_t memory, std::uint64_t writable_layer);

// The writable layer's size from `inspect --size`'s answer; 0 when Podman
// reports none.
std::uint64_t writable_layer_bytes(const json& sized_inspection);

// Appends the blocker one filesystem's measurement shows, if any: a space
// that could not be observed, or less than `required`.
void judge_space(const std::string& path, const Result<std::uint64_t>& available, std::uint64_t required,
                 std::vector<std::string>& blockers);

}  // namespace zandrel::migration
