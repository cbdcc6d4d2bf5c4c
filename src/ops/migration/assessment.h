#pragma once
// The source-side assessment of a universe for checkpointing: whether the
// container lies inside the envelope the packaged runtime is qualified for.
// Fresh, read-only and complete: every unmet condition is a blocker, so one
// assessment reports every reason at once. Errors are kept for what makes
// the assessment itself impossible.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/migration/requests.h"
#include "universe/perform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zandrel::migration {

// The envelope the packaged runtime is qualified for.
inline constexpr std::uint64_t kMaxMemoryBytes = 1073741824;
inline constexpr std::size_t kMaxProcesses = 64;
inline constexpr const char* kLibpodScopePrefix = "/machine.slice/libpod-";
inline constexpr std::size_t kShortestLibpodScope = 22;
inline constexpr const char* kCheckpointScope =
    "experimental source-side checkpoint: default rootful Podman store, network-disabled, mount-free, journal-owned "
    "container with musl processes, packaged zandrel-vzcriu 3.15.5.3 through its private-path shim";

struct Assessment {
  std::vector<std::string> blockers;  // empty: compatible
  json observed;                      // the inspect document assessed
  json facts;
};

// `recheck` is true when a resumed checkpoint re-examines the same running
// process (a frozen cgroup is then expected, not a blocker).
Result<Assessment> assess(const journal::Context& ctx, const std::string& universe_uuid, const SourceFacts& request,
                          const universe::Lookup& inspection, bool recheck);

// The space facts object for the container; blockers appended.
Result<json> space_facts(const journal::Context& ctx, const std::string& container_id, std::uint64_t memory_current,
                         std::vector<std::string>& blockers);

}  // namespace zandrel::migration
