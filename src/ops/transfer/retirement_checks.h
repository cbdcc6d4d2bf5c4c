#pragma once
// The verdicts of a retirement, each a pure function of what the operation
// read (the reservation, the authorization, the universe's container).

#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "store/authorization.h"
#include "store/reservation.h"

namespace zandrel::transfer {

// Retirement needs a transferred reservation completed by this
// authorization, and the authorization recorded as completed by a verified
// restore of this universe.
Status retirable(const std::optional<store::Reservation>& held, const std::optional<store::Authorization>& a,
                 const std::string& universe_uuid, const std::string& authorization_id);

// The container under the universe's name is removed only while it is
// provably the stopped checkpoint the transfer handed over.
Status removable(const json& observed, const store::Reservation& held);

// The key of the reservation's detail that records, before Podman is asked
// to remove the reserved container, which container the retirement removes,
// by which operation, and where Podman kept its checkpoint files: a retry of
// that operation after the container is gone answers as the removal it
// made, not as if it had found nothing.
inline constexpr const char* kRetirementRemovalKey = "retirement_removal";
json removal_record(const std::string& container_id, const std::string& operation_id, const json& static_dir);

// The removal this operation recorded for the reserved container, when the
// detail holds one; nullopt otherwise (another operation's, or none).
std::optional<json> own_removal(const json& detail, const std::string& container_id, const std::string& operation_id);

}  // namespace zandrel::transfer
