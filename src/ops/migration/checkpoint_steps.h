#pragma once
// The steps of one checkpoint run, shared by the fresh start and the resume:
// capture (one attempt of the scoped checkpoint command) and finalize (the
// proof that a dump completed, and the artifacts that record it).

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "store/reservation.h"

#include <string>

namespace zandrel::migration {

struct CheckpointRun {
  const journal::Context& ctx;
  const journal::Attempt& attempt;
  store::Reservation reservation;  // this operation's, as read when the run began
  std::string dir;                 // the artifact directory
};

// Runs the checkpoint command once, then finalizes or records the failure.
Result<json> capture(const CheckpointRun& run);
// Proves the checkpoint from outside and writes the manifest; on a failed
// proof the reservation becomes checkpoint_failed with the reason.
Result<json> finalize(const CheckpointRun& run, bool after_interruption);

// Sets the reservation's state checkpoint_failed with a detail that replaces
// the stored one, and returns the Failure that reports it (details: the same
// object). A reservation already checkpointed is left as it is.
Error fail_reservation(const CheckpointRun& run, const std::string& message, const json& detail);

}  // namespace zandrel::migration
