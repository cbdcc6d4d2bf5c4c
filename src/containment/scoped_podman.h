#pragma once
// Podman run in its operation's transient scope, watched when a restore
// binding is given: the launcher the checkpoint, the destination restore
// and the local restore share.

#include "common/json.h"
#include "common/process.h"
#include "common/result.h"
#include "containment/watch.h"
#include "host/scope.h"

#include <optional>
#include <string>

namespace zandrel::containment {

struct ScopedOutcome {
  // Set when the command never ran (its directory, the binding, the watch's
  // first measurement or the start itself failed): why.
  std::optional<std::string> not_started;
  WaitStatus status;  // the scoped command's own, once it ran
  json watch;         // the watch's view, or {"watched": false} without a binding
};

// Creates the command's TMPDIR (and its parent) privately, starts the watch
// when `binding` is given (its unit and operation must be the command's, and
// a graph root that cannot be measured keeps the command from starting),
// runs the command with the binding's environment, and steps the watch at
// every poll while the command runs. An error means the command started but
// could not be followed to its end: it may still run in its scope.
Result<ScopedOutcome> scoped_podman(host::ScopedCommand command, const std::string& operation_id, const Bound* binding);

}  // namespace zandrel::containment
