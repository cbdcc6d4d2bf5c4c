/*
 * Launches a scoped Podman command, optionally under a restore watch, and returns its wait status
 * together with the watch's view. A mismatched binding, a failed directory, a failed first watch
 * step or a failed start each become an outcome with not_started set, not an error. Only a failure
 * while following the running command surfaces as an error.
 */
#include "containment/scoped_podman.h"

#include "common/files.h"

#include <optional>

namespace zandrel::containment {
namespace {

ScopedOutcome not_started(const Error& why) {
  ScopedOutcome outcome;
  outcome.not_started = why.message;
  outcome.watch = json{{"watched", false}};
  return outcome;
}

Status prepare_tmpdir(const std::string& tmpdir) {
  // The parent is created first so the TMPDIR has a place to go; a missing or empty parent is
  // skipped.
  if (auto parent = parent_of(tmpdir); parent && !parent->empty()) ZANDREL_TRY(create_private_dir(*parent));
  return create_private_dir(tmpdir);
}

}  // namespace

Result<ScopedOutcome> scoped_podman(host::ScopedCommand command, const std::string& operation_id,
                                    const Bound* binding) {
  // A mismatched binding is refused before anything is created on disk or started.
  if (binding && (binding->unit != command.unit || binding->operation_id != operation_id))
    return not_started(error("restore watchdog binding does not match the scoped Podman operation"));
  if (auto prepared = prepare_tmpdir(command.tmpdir); !prepared) return not_started(prepared.error());

  std::optional<Watch> watch;
  if (binding) {
    auto started = Watch::start(*binding);
    if (!started) return not_started(started.error());
    watch = std::move(started).value();
    const auto identity = binding->environment();
    command.env.insert(command.env.end(), identity.begin(), identity.end());
  }
  auto child = host::start_scoped_podman(command);
  if (!child) return not_started(child.error());
  // The callback steps the watch with the elapsed time at each poll. binding is non-null whenever
  // watch is set, since the watch exists only when a binding was given.
  ZANDREL_ASSIGN(WaitStatus status, host::follow_scoped_podman(*child, [&](double elapsed) {
                   if (watch) watch->step(*binding, elapsed);
                 }));
  ScopedOutcome outcome;
  outcome.status = status;
  outcome.watch = watch ? watch->view(*binding) : json{{"watched", false}};
  return outcome;
}

}  // namespace zandrel::containment
