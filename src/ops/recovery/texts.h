/*
 * Fixed sentences that recovery results carry. One says that nothing was started and why an
 * ordinary start is not the way back. The other states the scope of the local restore.
 */
#pragma once
// The fixed sentences the recovery results carry.

namespace zandrel::recovery {

inline constexpr const char* kNothingStarted =
    "nothing was started: the application is resumed only by migration_restore_local, and an ordinary start would "
    "begin it afresh without its checkpointed memory";
inline constexpr const char* kRecoveryScope =
    "experimental local restore: default rootful Podman store, the reserved universe resumed on this host from the "
    "checkpoint files Podman kept for it, or from the preserved archive, with the packaged zandrel-vzcriu 3.15.5.3 "
    "through its private-path shim";

}  // namespace zandrel::recovery
