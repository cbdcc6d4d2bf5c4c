/*
 * Holds three fixed version strings, declared inline constexpr so that every file including this
 * header shares a single definition of each.
 */
#pragma once
// The versions every collector run record carries.

namespace zandrel::collector {

inline constexpr const char* kCollectorVersion = "zandrel-collector/1";
inline constexpr const char* kBuildVersion = "0.1.0~observer2";
inline constexpr const char* kPolicyVersion =
    "zandrel-collection-policy/1: terminal reservation classes 1 and 2, and failed restore claims through "
    "migration_restore_abort; no artifact collection and no retention interval in this version";

}  // namespace zandrel::collector
