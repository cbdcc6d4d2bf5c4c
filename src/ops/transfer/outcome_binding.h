#pragma once
// The destination's outcome document as the source judges it: written by
// another host and carried by an outside transport, it counts only when
// every binding it states is exactly this handoff's.

#include <string>
#include <vector>

#include "common/json.h"
#include "store/authorization.h"
#include "store/handoff_files.h"

namespace zandrel::transfer {

inline constexpr const char* kRestored = "restored";
inline constexpr const char* kNotRestored = "not_restored";

// Every way the outcome fails to name the authorization it answers (with its
// handoff, universe and destination) and this host as the source, in a fixed
// order (format first); empty when it binds. A member that is missing or not
// a string counts as the empty text.
std::vector<std::string> outcome_mismatches(const json& outcome, const store::Authorization& a,
                                            const std::string& source_host_uuid);

}  // namespace zandrel::transfer
