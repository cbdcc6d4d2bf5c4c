#pragma once
// migration_restore_local: resumes, on the source host, the checkpointed
// memory of a universe whose migration was given up before any transfer
// authorization: in place from the checkpoint files Podman kept (the same
// container ID), or from the preserved archive as a new container under
// the universe's name. The command runs in the operation's own transient
// scope under the restore space watch, and the result is verified from
// outside before the reservation is archived. A retry of the same operation
// finishes what an interrupted attempt started: it verifies a restore that
// ran, and answers one whose success was already recorded.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/recovery/requests.h"
#include "universe/perform.h"

#include <string>

namespace zandrel::recovery {

// "zandrel-restore-local-<operation_id>.scope"
std::string restore_local_unit(const std::string& operation_id);

// Refuses while the scope of this operation still runs: an earlier
// attempt's command may still be restoring (and holding the container's
// lock, which every Podman listing would wait for).
Status local_scope_finished(const journal::Context& ctx, const journal::Attempt& attempt,
                            const CheckpointRequest& request);

Result<json> restore_local(const journal::Context& ctx, const journal::Attempt& attempt,
                           const CheckpointRequest& request, const universe::Lookup& inspection);

}  // namespace zandrel::recovery
