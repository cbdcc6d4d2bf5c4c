#pragma once
// migration_status: the read-only report an operator or a coordinator reads
// before the next migration step of one universe: the reservation, a fresh
// observation, the artifacts re-hashed, the authorizations, claims and
// archived reservations, the tombstone and collection history, what is still
// in flight, and which recovery operations the observed state permits.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "store/reservation.h"

#include <optional>

namespace zandrel::migration {

Result<json> status(const journal::Context& ctx, const json& request);

// Read-only facts about what is still in flight for the universe: the
// reservation's standing, the unresolved restore claims with their runtime
// processes, the open authorizations, and the graph root's free space.
json watch_view(const host::Podman& podman, const std::optional<store::Reservation>& reservation, const json& claims,
                const json& authorizations);

}  // namespace zandrel::migration
