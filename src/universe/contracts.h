/*
 * Three journal contracts, each a name, a flag (false for ownership, true for the other two) and
 * the promise text; the texts restate what universe/ownership and universe/gates check.
 */
#pragma once
// What the universe rules promise, in the daemon's own words.

#include "journal/operation.h"

namespace zandrel::universe {

// Checked by owned() in universe/ownership.
inline constexpr journal::Contract kOwnershipContract{
    "ownership", false,
    "delete, start, stop and clone sources require a verified create, clone or migration_restore in this host's "
    "journal for the same universe and container ID"};

// Checked by refuse_if_reserved in universe/gates.
inline constexpr journal::Contract kReservationContract{
    "reservation", true,
    "a reservation or an unresolved restore claim blocks create, start, delete and clone for the universe; stop "
    "remains available, and a released or collected reservation blocks nothing"};

// Checked by refuse_identity_reuse, and by owned() through its collected-absent lookup.
inline constexpr journal::Contract kTombstoneContract{
    "tombstone", true,
    "a collected universe UUID keeps refusing create and clone into that identity for good; a container proven absent "
    "at collection never regains ownership through its original creation. Only a verified handoff restore, or an "
    "explicit replacement procedure, gives that identity a meaning again"};

}  // namespace zandrel::universe
