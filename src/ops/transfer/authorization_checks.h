#pragma once
// The verdicts an authorization rests on, each a pure function of what the
// authorize operation read (the reservation, the container's inspection,
// the checkpoint's recorded result and manifest, the outbox's free space):
// which refusal applies, if any, and the handoff document it then issues.
// The operation does the reading, in its fixed order, and stops at the first
// refusal.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "ops/transfer/requests.h"
#include "store/reservation.h"
#include "universe/perform.h"

namespace zandrel::transfer {

// What the verified checkpoint recorded about its artifacts.
struct CheckpointRecord {
  std::string archive_sha256;
  std::string manifest_sha256;
  std::uint64_t archive_bytes = 0;
};

// The archive and manifest digests and the archive size from a checkpoint's
// stored result; an error names the first one missing.
Result<CheckpointRecord> recorded_artifacts(const json& checkpoint_result);

// The reservation the request names: one must exist, belong to the
// requested checkpoint, be bound for the requested destination and have
// been made on this host.
Status binds_request(const std::optional<store::Reservation>& held, const AuthorizeRequest& request,
                     const std::string& host_uuid);

// Only a checkpointed reservation is handed over.
Status checkpointed_reservation(const store::Reservation& held);

// The universe's container must still be the reserved one, checkpointed and
// stopped: anything that ran since is not what the archive holds.
Status source_still_checkpointed(const universe::Lookup& inspection, const store::Reservation& held);

// The manifest must describe this reservation, field by field in a fixed
// order; the first field that differs (or is not a string) refuses.
Status manifest_describes(const json& manifest, const AuthorizeRequest& request, const std::string& universe_uuid,
                          const store::Reservation& held, const std::string& host_uuid);

// What the manifest recorded of the runtime that made the dump.
struct RecordedRuntime {
  std::string binary_sha256;
  std::string kernel;
};
Result<RecordedRuntime> recorded_runtime(const json& manifest);

// The outbox must hold a copy of the archive plus the headroom; a free
// space that could not be measured refuses too. `available` is df's answer
// for `outbox`.
Status outbox_has_room(const Result<std::uint64_t>& available, std::uint64_t archive_bytes, const std::string& outbox);

// Everything the handoff document states.
struct HandoffFacts {
  std::string authorization_id;
  std::string authorize_operation_id;
  std::int64_t issued_at = 0;
  std::string universe_uuid;
  std::string source_host_uuid;
  std::string source_container_id;  // the reserved container
  std::string image_id;             // the reservation's
  AuthorizeRequest request;
  CheckpointRecord checkpoint;
  RecordedRuntime runtime;
};
json handoff_document(const HandoffFacts& facts);

}  // namespace zandrel::transfer
