#pragma once
// migration_checkpoint: suspends a running universe into a checkpoint
// archive with the packaged runtime, inside the operation's own transient
// scope, and proves it did: fresh checks, a durable reservation written
// before anything is suspended, and artifacts (archive, manifest, dump log,
// hashes) kept under the state directory. A retry resumes from whatever an
// interrupted attempt left and never suspends or restarts a container that
// is not provably its own.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/migration/requests.h"
#include "store/artifacts.h"
#include "universe/perform.h"

#include <string>

namespace zandrel::migration {

using store::kArchiveFile;
using store::kDumpLogFile;
using store::kManifestFile;
inline constexpr const char* kManifestFormat = "zandrel-source-checkpoint/1";
inline constexpr const char* kCheckpointAuthority =
    "This checkpoint does not authorize restore on any host and does not release the reservation. Only "
    "migration_authorize_transfer issues a handoff, and only a verified destination outcome bound to it ends the "
    "reservation.";

// "zandrel-checkpoint-<operation_id>.scope": one scope per operation, so a
// second attempt cannot start while the first is alive.
std::string checkpoint_unit(const std::string& operation_id);

// A retry of an operation whose reservation exists, while the operation's
// scope has not finished: refused, and nothing changes. Asked before the
// universe's container is looked up, for a checkpoint still running holds
// that container's lock in Podman, and the lookup would wait on it past its
// bound instead of saying why.
Status refuse_while_scope_runs(const journal::Context& ctx, const journal::Attempt& attempt,
                               const SourceFacts& request);

// `inspection` is the universe's container, looked up after
// refuse_while_scope_runs passed.
Result<json> checkpoint(const journal::Context& ctx, const journal::Attempt& attempt, const SourceFacts& request,
                        const universe::Lookup& inspection);

}  // namespace zandrel::migration
