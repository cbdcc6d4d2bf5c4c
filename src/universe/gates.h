#pragma once
// The universe gates: what generic lifecycle operations pass before they
// touch a universe.
// Each answers nothing (pass), a Failure with the evidence (refused), or a
// database error, which never counts as a pass.

#include "common/result.h"
#include "common/sqlite.h"

#include <string>

namespace zandrel::universe {

// Refused while a reservation holds the universe (unless it is released or
// collected) or, when there is no reservation, while a restore claim of the
// universe is unresolved. `action` names what is refused.
Status refuse_if_reserved(const db::Connection& db, const std::string& universe_uuid, const std::string& action);
// Refused for good once the universe UUID was collected on this host.
Status refuse_identity_reuse(const db::Connection& db, const std::string& universe_uuid, const std::string& action);

}  // namespace zandrel::universe
