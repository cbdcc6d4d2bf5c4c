#pragma once
// The judgement of a reservation that never led to a transfer: what the
// source host observes of the reserved container, which of release,
// abandon and local restore that observation permits, and why not. The
// recovery operations refuse with these very blockers and the status report
// lists them, so the report never promises what an operation then refuses.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"
#include "host/podman.h"
#include "store/layout.h"
#include "store/reservation.h"
#include "universe/perform.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::universe {

using Blockers = std::vector<std::string>;

// What the inspect document under the universe's name says of the reserved
// container.
struct SourceObservation {
  Lookup inspection;
  bool present = false;       // the document is the reserved container's
  bool running = false;       // a process of it is active
  bool checkpointed = false;  // Podman holds it in its checkpointed state
  // The directory of the checkpoint files Podman kept for it; only when
  // present.
  std::optional<std::string> kept_checkpoint;
};

// The memory a local restore would resume.
inline constexpr const char* kKeptCheckpointFiles = "kept_checkpoint_files";
inline constexpr const char* kPreservedArchive = "preserved_archive";

SourceObservation observe_source(const std::string& container_id, const Lookup& inspection);

// The universe's reservation when it belongs to this checkpoint operation;
// a Failure otherwise.
Result<store::Reservation> checkpoint_reservation(const db::Connection& db, const std::string& universe_uuid,
                                                  const std::string& checkpoint_operation_id);

// The artifact check of the reservation's checkpoint, against the digests
// its detail recorded.
Result<json> artifacts_of(const store::Layout& layout, const store::Reservation& reservation);

// Whether the reserved container exists under a name that is not the
// universe's (only asked when nothing carries the universe's name).
Result<bool> under_another_name(const host::Podman& podman, const std::string& container_id);

Blockers release_blockers(const store::Reservation& reservation, const SourceObservation& observation,
                          const json& authorizations);
Blockers abandon_blockers(const store::Reservation& reservation, const Lookup& inspection,
                          std::size_t authorization_count, bool under_another_name);
Blockers restore_local_blockers(const store::Reservation& reservation, const SourceObservation& observation,
                                const json& artifacts, bool under_another_name);

// {permitted, blockers, reason}: reason is the blockers joined, null when
// there are none.
json recovery_decision(const Blockers& blockers);

// Which recovery operations the observed state permits now, with the
// reasons when it does not: {release, abandon, restore_local (with
// memory_source), authorizations_ever_issued, observed}. `counted` is the
// caller's own count of the reservation's authorizations.
Result<json> recovery_availability(const db::Connection& db, const host::Podman& podman,
                                   const std::string& universe_uuid, const store::Reservation& reservation,
                                   const Lookup& inspection, std::size_t counted, const json& artifacts);

}  // namespace zandrel::universe
