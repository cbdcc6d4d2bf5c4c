#pragma once
// What a retry of a checkpoint operation does with the reservation it made,
// judged from that reservation and the universe's container as observed now:
// it may only prove a dump it made, or capture again the very process it
// reserved. Anything else is recorded and never suspended or restarted.

#include <string>

#include "store/reservation.h"
#include "universe/perform.h"

namespace zandrel::migration {

enum class ResumeStep {
  refuse,         // the reservation moved on to a later decision: nothing changes
  source_absent,  // the reserved container is gone
  finalize,       // a dump of this operation completed: prove it, run nothing
  capture_again,  // the same process still runs: assess it again and capture
  neither,        // neither checkpointed by this operation nor the same running process
};

// The states in which a run of this operation may go on: the reservation is
// still the checkpoint's own. A released, abandoned or collected one belongs
// to a later decision and must not be turned back.
bool resumable(const std::string& state);

ResumeStep resume_step(const store::Reservation& held, const universe::Lookup& inspection);

// Whether an earlier reservation of the universe is settled (released or
// collected) and belongs to another operation: a new checkpoint may then
// take the universe over, archiving it.
bool settled_by_another(const store::Reservation& earlier, const std::string& operation_id);

}  // namespace zandrel::migration
