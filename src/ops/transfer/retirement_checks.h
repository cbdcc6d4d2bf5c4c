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

}  // namespace zandrel::transfer
