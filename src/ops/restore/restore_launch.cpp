#include "common/files.h"
#include "containment/scoped_podman.h"
#include "containment/watch.h"
#include "host/commands.h"
#include "ops/restore/observation.h"
#include "ops/restore/outcome.h"
#include "ops/restore/restore.h"
#include "ops/restore/restore_steps.h"
#include "store/artifacts.h"
#include "store/private_files.h"

namespace zandrel::restore {
namespace {

// The watch's binding from the preflight's graph-root report; none when the
// report names no path (the command then runs unwatched).
Result<std::optional<containment::Bound>> bound_for(const RestoreRun& run, const store::Claim& claim,
                                                    const json& graph_root) {
  const auto path = string_member(graph_root, "path");
  if (!path) return std::optional<containment::Bound>();
  const json* required = member(graph_root, "required_bytes");
  const std::uint64_t required_bytes = required ? json_u64(*required).value_or(0) : 0;
  ZANDREL_ASSIGN(
      containment::Bound bound,
      containment::Bound::make(*path, required_bytes, restore_unit(run.attempt.operation_id), run.container_name,
                               run.attempt.universe_uuid, run.attempt.operation_id, run.attempt.id,
                               claim.authorization_id, claim.image_id, claim.created_at, std::nullopt));
  return std::optional<containment::Bound>(std::move(bound));
}

// A command that never ran leaves nothing to verify: this host will not
// restore the authorization, and the source is told so.
Result<json> not_started(const RestoreRun& run, const store::Claim& claim, const std::string& why) {
  const json detail{{"reason", "the restore command could not be started: " + why}, {"attempt", run.attempt.id}};
  ZANDREL_ASSIGN(json observed, observation(run.ctx.podman, run.attempt.universe_uuid));
  ZANDREL_TRY(close(run.ctx, claim.authorization_id, run.attempt.operation_id, std::nullopt, detail, observed));
  return failure("The restore command could not be started; this host recorded not_restored and wrote the outcome",
                 detail);
}

}  // namespace

Result<json> launch(const RestoreRun& run, const store::Claim& claim, bool relaunch, const json& graph_root) {
  const std::int64_t attempt = run.attempt.id;
  // Recorded before the command starts: from here on a retry only verifies
  // and never starts Podman a second time for this claim.
  ZANDREL_TRY(store::merge_claim(run.ctx.db, claim.authorization_id, "restoring", std::nullopt,
                                 json{{"launched_attempt", attempt}}));
  ZANDREL_ASSIGN(Fd out, store::create_new_private(attempt_file(run, "restore-attempt-", attempt, ".stdout")));
  ZANDREL_ASSIGN(Fd err, store::create_new_private(attempt_file(run, "restore-attempt-", attempt, ".stderr")));
  ZANDREL_ASSIGN(std::optional<containment::Bound> bound, bound_for(run, claim, graph_root));
  ZANDREL_ASSIGN(std::string archive, absolute_path(join_path(run.dir, store::kArchiveFile)));

  host::ScopedCommand command;
  command.unit = restore_unit(run.attempt.operation_id);
  command.podman_args = host::podman_args::restore_import(archive, run.container_name);
  command.tmpdir = run.ctx.layout.migration_tmp(run.attempt.operation_id);
  command.stdout_fd = out.get();
  command.stderr_fd = err.get();
  ZANDREL_ASSIGN(containment::ScopedOutcome ran,
                 containment::scoped_podman(command, run.attempt.operation_id, bound ? &*bound : nullptr));
  out.reset();
  err.reset();
  if (ran.not_started) return not_started(run, claim, *ran.not_started);
  return finalize(run, attempt, claim, ran.status.exit_code(), relaunch, std::move(ran.watch));
}

}  // namespace zandrel::restore
