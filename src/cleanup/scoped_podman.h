#pragma once
// Podman run in its operation's transient scope, watched when a restore
// binding is given: the launcher the checkpoint, the destination restore
// and the local restore share.

#include "cleanup/watch.h"
#include "common/json.h"
#include "common/process.h"
#include "common/result.h"
#include "host/scope.h"

#include <string>

namespace zandrel::cleanup {

struct ScopedOutcome {
  WaitStatus status;  // the scoped command's own
  json watch;         // the watch's view, or {"watched": false} without a binding
};

// Creates the command's TMPDIR (and its parent) privately, starts the watch
// when `binding` is given (its unit and operation must be the command's, and
// a graph root that cannot be measured keeps the command from starting),
// runs the command with the binding's environment, and steps the watch at
// every poll while the command runs.
Result<ScopedOutcome> scoped_podman(host::ScopedCommand command, const std::string& operation_id,
                                    const Bound* binding);

}  // namespace zandrel::cleanup
