#pragma once
// What process containment promises, in the daemon's own words.

#include "journal/operation.h"

namespace zandrel::cleanup {

inline constexpr journal::Contract kRestoreBound{
    "restore_bound", true,
    "a restore attempt is watched while it runs: if it consumes more of the Podman graph root than its own preflight "
    "required, or that filesystem falls below the floor, its container cgroup is frozen (nothing is ended) and the "
    "transient scope is stopped"};

}  // namespace zandrel::cleanup
