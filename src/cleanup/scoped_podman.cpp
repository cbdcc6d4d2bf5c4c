/*
 * Runs a Podman command in its scope after creating its private TMPDIR and that directory's
 * parent. When a restore binding is given, it checks the binding against the command, starts the
 * watch before launch and adds the binding's environment. The watch is then stepped from the poll
 * callback with the elapsed time, and its view is returned with the exit status.
 */
#include "cleanup/scoped_podman.h"

#include "common/files.h"

#include <optional>

namespace zandrel::cleanup {

Result<ScopedOutcome> scoped_podman(host::ScopedCommand command, const std::string& operation_id,
                                    const Bound* binding) {
  // A binding for another unit or operation is refused before any directory or process is created.
  if (binding && (binding->unit != command.unit || binding->operation_id != operation_id))
    return error("restore watchdog binding does not match the scoped Podman operation");
  if (auto parent = parent_of(command.tmpdir); parent && !parent->empty()) ZANDREL_TRY(create_private_dir(*parent));
  ZANDREL_TRY(create_private_dir(command.tmpdir));

  std::optional<Watch> watch;
  if (binding) {
    // If the watch cannot start, the error returns here and the command never runs.
    ZANDREL_ASSIGN(watch, Watch::start(*binding));
    const auto identity = binding->environment();
    // The binding's variables are appended after the command's own environment.
    command.env.insert(command.env.end(), identity.begin(), identity.end());
  }
  ZANDREL_ASSIGN(WaitStatus status, host::run_scoped_podman(command, [&](double elapsed) {
                   if (watch) watch->step(*binding, elapsed);
                 }));
  return ScopedOutcome{status, watch ? watch->view(*binding) : json{{"watched", false}}};
}

}  // namespace zandrel::cleanup
