#pragma once
// The two Podman calls of the read-only reports, which differ from the
// operations' form: the inventory listing (run directly under the daemon's
// own deadline, in the daemon's environment, standard input inherited, both
// outputs drained by reader threads) and the container-details chain (one
// "/usr/bin/timeout" bound over nested "exec … podman" hops, the service
// manager's invocation ID removed, standard error discarded).

#include "common/json.h"
#include "common/result.h"
#include "host/commands.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zandrel::host {

// Bytes of output a container-details query accepts.
inline constexpr std::uint64_t kNestedQueryOutputLimit = 4194304;

struct InventoryListing {
  bool succeeded = false;
  std::string out;  // the kept bytes of standard output
  std::string err;  // the kept bytes of standard error
};

// "podman ps --all --format json" for the inventory: "Podman inventory
// timeout" after the deadline (the child killed, the readers abandoned),
// "Output reader failed" / "Error reader failed" when a reader cannot
// deliver, or a start, poll, kill or wait error.
Result<InventoryListing> inventory_listing();

// Runs Podman with `args` through the first `parents` elements of `path`
// (each a nested "exec … podman"), under one bound, and parses its JSON
// answer.
Result<json> nested_query(const std::vector<std::string>& path, std::size_t parents, const Args& args);

}  // namespace zandrel::host
