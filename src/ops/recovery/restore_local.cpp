/*
 * Carries out the local restore of a reserved universe's checkpointed memory on the source host.
 * restore_local takes one of three paths. It answers from history when this operation already
 * archived the reservation after a verified restore. It verifies an interrupted attempt recorded
 * in the reservation detail. Otherwise it checks blockers, the Podman graph root and free space,
 * and then start_attempt records the attempt, runs Podman in the operation's scope under a
 * containment bound, and passes the exit code and watch record to finish. The local_restore_* keys
 * of the reservation detail are the state shared between retries, and the attempt is written there
 * before its command starts.
 */
#include "ops/recovery/restore_local.h"

#include "common/clock.h"
#include "common/files.h"
#include "containment/scoped_podman.h"
#include "containment/watch.h"
#include "host/archive_tools.h"
#include "host/commands.h"
#include "host/container_state.h"
#include "host/df.h"
#include "host/du.h"
#include "host/paths.h"
#include "host/systemd.h"
#include "ops/recovery/local_steps.h"
#include "store/artifacts.h"
#include "store/private_files.h"
#include "store/reservation.h"
#include "universe/source_recovery.h"

namespace zandrel::recovery {
namespace {

// The refusal detail used when the reservation view alone explains the refusal.
json reservation_only(const store::Reservation& held) { return json{{"reservation", held.view()}}; }

// True only when the lookup holds a value and that value is not JSON null; both other cases mean
// no container was seen.
bool has_inspection(const universe::Lookup& inspection) { return inspection && !inspection->is_null(); }

// Doubles a byte count but clamps to UINT64_MAX instead of wrapping: 5 becomes 10, while 2^63
// becomes UINT64_MAX rather than 0.
std::uint64_t saturating_double(std::uint64_t bytes) {
  std::uint64_t doubled = 0;
  return __builtin_mul_overflow(bytes, 2u, &doubled) ? UINT64_MAX : doubled;
}

// The reservation this operation archived after a verified restore, if the
// history holds one.
Result<std::optional<json>> archived_by_this_operation(const journal::Context& ctx, const journal::Attempt& attempt,
                                                       const std::string& checkpoint_operation_id) {
  // The universe's whole history is scanned, and the first entry that matches all three fields is
  // returned. A row archived by another operation, or left in any state but restored_locally, is
  // not this operation's success.
  ZANDREL_ASSIGN(json history, store::history_view(ctx.db, attempt.universe_uuid));
  for (const json& entry : history)
    if (string_member(entry, "archived_by_operation") == attempt.operation_id &&
        string_member(entry, "operation_id") == checkpoint_operation_id &&
        string_member(entry, "state") == "restored_locally")
      return std::optional<json>(entry);
  // No archived row: the caller goes on to the live reservation.
  return std::optional<json>();
}

// The attempt of this operation whose command may have run and whose end
// no attempt recorded: a retry verifies it instead of starting another.
std::optional<std::int64_t> unfinished_attempt(const store::Reservation& held, const std::string& operation_id) {
  // Returns the launched attempt number only when the detail names this operation as the launcher
  // and no end record carries that number. With local_restore_attempt 3 and
  // local_restore_failed.attempt 2 it returns 3. With local_restore_failed.attempt 3 it returns
  // nullopt. A missing or non-integer attempt also yields nullopt.
  const json detail = held.detail_value();
  // A launch recorded by a different operation is not this retry's to finish.
  if (string_member(detail, "local_restore_operation") != operation_id) return std::nullopt;
  const json launched = member_or_null(detail, "local_restore_attempt");
  if (!launched.is_number_integer()) return std::nullopt;
  const std::int64_t n = launched.get<std::int64_t>();
  // Either end record for the same attempt number means the outcome was already written, so there
  // is nothing to verify.
  for (const char* ended : {"local_restore_failed", "local_restore_not_started"}) {
    const json* record = member(detail, ended);
    const json attempt = record ? member_or_null(*record, "attempt") : json(nullptr);
    if (attempt.is_number_integer() && attempt.get<std::int64_t>() == n) return std::nullopt;
  }
  return n;
}

// Verifies what the interrupted attempt's command left, with that
// attempt's own start, source and files.
Result<json> finish_interrupted(const journal::Context& ctx, const journal::Attempt& attempt,
                                const store::Reservation& held, std::int64_t launched) {
  // The run is rebuilt from the reservation detail rather than from the current attempt. It
  // carries the launched attempt's number, its recorded start (0 when that is missing or not an
  // integer) and its recorded memory source.
  const json detail = held.detail_value();
  const json started = member_or_null(detail, "local_restore_started_at");
  LocalRun run{ctx,
               attempt,
               host::container_name(attempt.universe_uuid),
               held.operation_id,
               ctx.layout.migration(held.operation_id),
               launched,
               started.is_number_integer() ? started.get<std::int64_t>() : 0,
               string_member(detail, "local_restore_source") == universe::kKeptCheckpointFiles};
  // No exit code exists for a command this attempt did not run, so finish gets none, and the watch
  // record says it was not watched.
  return finish(run, held, std::nullopt,
                json{{"watched", false}, {"reason", "this attempt did not run the restore command"}});
}

// The space the restore needs under the graph root: twice the archive's
// unpacked size, or the kept checkpoint files, plus the headroom.
Result<std::uint64_t> required_bytes(const std::string& dir, const universe::SourceObservation& seen) {
  // Kept checkpoint files need their directory's size plus headroom. An archive needs twice its
  // unpacked size plus headroom; a 3 GiB unpacked archive asks for 6 GiB plus headroom. A failure
  // to read the unpacked size is returned as is.
  if (seen.kept_checkpoint) return host::plus_headroom(host::directory_bytes(*seen.kept_checkpoint));
  ZANDREL_ASSIGN(std::uint64_t unpacked, host::uncompressed_bytes(join_path(dir, store::kArchiveFile)));
  return host::plus_headroom(saturating_double(unpacked));
}

// Refuses, before anything is recorded or started, a restore the graph
// root cannot hold, or one that would take it below the free-space floor
// the restore watch enforces (the watch would stop it at its first sample).
Status space_for(const store::Reservation& held, const std::string& graph_root, std::uint64_t required) {
  // When free space cannot be read, the refusal says the graph root is not known, instead of
  // guessing a number.
  auto available = host::available_bytes(graph_root);
  if (!available)
    return failure("Available space under " + graph_root + " could not be observed: " + available.error().message +
                       "; nothing was restored",
                   json{{"reservation", held.view()},
                        {"graph_root",
                         {{"path", graph_root},
                          {"known", false},
                          {"available_bytes", nullptr},
                          {"error", available.error().message}}}});
  // The plain shortfall is checked first, so the subtraction below only runs when available is at
  // least required and cannot wrap.
  if (*available < required)
    return failure(std::to_string(*available) + " bytes available under " + graph_root + ", " +
                       std::to_string(required) + " required; nothing was restored",
                   reservation_only(held));
  // With 10 GiB available and 9 GiB required, 1 GiB would remain; that is refused whenever the
  // floor is above 1 GiB.
  if (*available - required < containment::kFreeFloorBytes)
    return failure(std::to_string(*available) + " bytes available under " + graph_root + ", " +
                       std::to_string(required) +
                       " required, and the restore watch stops any restore that leaves "
                       "fewer than " +
                       std::to_string(containment::kFreeFloorBytes) + " bytes free there; nothing was restored",
                   json{{"reservation", held.view()},
                        {"graph_root",
                         {{"path", graph_root},
                          {"available_bytes", *available},
                          {"required_bytes", required},
                          {"free_floor_bytes", containment::kFreeFloorBytes}}}});
  return ok_status();
}

Result<json> start_attempt(const journal::Context& ctx, const journal::Attempt& attempt, const store::Reservation& held,
                           const universe::SourceObservation& seen, const std::string& graph_root,
                           std::uint64_t required) {
  // The run takes this attempt's ID and the current time as its start. It is in place exactly when
  // the kept checkpoint files were observed.
  const std::string universe = attempt.universe_uuid;
  const bool in_place = seen.kept_checkpoint.has_value();
  const LocalRun run{ctx,
                     attempt,
                     host::container_name(universe),
                     held.operation_id,
                     ctx.layout.migration(held.operation_id),
                     attempt.id,
                     static_cast<std::int64_t>(now()),
                     in_place};
  // The attempt is recorded before any file is created or any command starts, so a retry after a
  // crash finds it through unfinished_attempt and verifies it instead of launching again. If this
  // write fails, nothing is started.
  ZANDREL_TRY(store::merge_state(ctx.db, universe, held.state,
                                 json{{"local_restore_attempt", attempt.id},
                                      {"local_restore_operation", attempt.operation_id},
                                      {"local_restore_started_at", run.started_at},
                                      {"local_restore_source", memory_source(in_place)}}));
  // Each attempt gets its own stdout and stderr files, named with the run.
  ZANDREL_ASSIGN(Fd out, store::create_new_private(attempt_path(run, "restore-local-attempt-", ".stdout")));
  ZANDREL_ASSIGN(Fd err, store::create_new_private(attempt_path(run, "restore-local-attempt-", ".stderr")));
  host::ScopedCommand command;
  command.unit = restore_local_unit(attempt.operation_id);
  // An in-place restore targets the existing container by ID. Otherwise the archive, as an
  // absolute path, is imported as a new container under the universe's name.
  if (in_place) {
    command.podman_args = host::podman_args::restore_in_place(held.container_id);
  } else {
    ZANDREL_ASSIGN(std::string archive, absolute_path(join_path(run.dir, store::kArchiveFile)));
    command.podman_args = host::podman_args::restore_import(archive, run.container_name);
  }
  // The temporary directory is keyed by this operation, while run.dir is keyed by the checkpoint
  // operation.
  command.tmpdir = ctx.layout.migration_tmp(attempt.operation_id);
  command.stdout_fd = out.get();
  command.stderr_fd = err.get();
  // The bound gives the watch the graph root, the required bytes and the run's identity. The
  // container ID is included only in place, because an import creates a new container.
  ZANDREL_ASSIGN(
      containment::Bound bound,
      containment::Bound::make(graph_root, required, command.unit, run.container_name, universe, attempt.operation_id,
                               attempt.id, held.operation_id, held.image_id, run.started_at,
                               in_place ? std::optional<std::string>(held.container_id) : std::nullopt));
  ZANDREL_ASSIGN(containment::ScopedOutcome ran, containment::scoped_podman(command, attempt.operation_id, &bound));
  // This process's copies of the output descriptors are closed once the command has returned,
  // before finish runs.
  out.reset();
  err.reset();
  // Recording not_started for this attempt makes unfinished_attempt return nullopt on the next
  // retry.
  if (ran.not_started) {
    // Nothing ran: the next attempt starts afresh instead of verifying this one.
    const json not_started{{"attempt", attempt.id}, {"reason", *ran.not_started}};
    ZANDREL_TRY(store::merge_state(ctx.db, universe, held.state, json{{"local_restore_not_started", not_started}}));
    return error("The local restore command could not be started: " + *ran.not_started +
                 "; nothing was restored and the reservation stays " + held.state);
  }
  // finish verifies the restore from the command's exit code and the watch record.
  return finish(run, held, ran.status.exit_code(), std::move(ran.watch));
}

}  // namespace

std::string restore_local_unit(const std::string& operation_id) {
  // For operation "op1" this gives the prefix, then "op1", then the scope suffix, so every attempt
  // of one operation shares the same scope.
  return host::kRestoreLocalUnitPrefix + operation_id + host::kScopeSuffix;
}

Status local_scope_finished(const journal::Context& ctx, const journal::Attempt& attempt,
                            const CheckpointRequest& request) {
  const std::string unit = restore_local_unit(attempt.operation_id);
  // An idle scope passes without reading the reservation. The reservation is read only to put its
  // view into the refusal, and a failure to read it is returned instead.
  if (!host::unit_busy(unit)) return ok_status();
  ZANDREL_ASSIGN(store::Reservation held,
                 universe::checkpoint_reservation(ctx.db, attempt.universe_uuid, request.checkpoint_operation_id));
  return failure(
      "The local restore scope of this operation has not finished, or its state cannot be queried; retry after it "
      "finishes",
      json{{"reservation", held.view()}, {"scope", unit}});
}

Result<json> restore_local(const journal::Context& ctx, const journal::Attempt& attempt,
                           const CheckpointRequest& request, const universe::Lookup& inspection) {
  const std::string& universe = attempt.universe_uuid;
  ZANDREL_ASSIGN(auto archived, archived_by_this_operation(ctx, attempt, request.checkpoint_operation_id));
  // This check comes before any reading of the live reservation, since that reservation was
  // archived when the restore was verified.
  if (archived) {
    // The restore was verified and the reservation archived; only the
    // journal's record of it was lost.
    const json detail = member_or_null(*archived, "detail");
    // The result is built from the archived detail, with the attempt and start both zero. The
    // container ID is empty when the entry has none.
    const LocalRun run{ctx,
                       attempt,
                       host::container_name(universe),
                       request.checkpoint_operation_id,
                       ctx.layout.migration(request.checkpoint_operation_id),
                       0,
                       0,
                       string_member(detail, "memory_source") == universe::kKeptCheckpointFiles};
    return restored_result(run, string_member(*archived, "container_id").value_or(""), detail, true);
  }
  ZANDREL_ASSIGN(store::Reservation held,
                 universe::checkpoint_reservation(ctx.db, universe, request.checkpoint_operation_id));
  // An interrupted attempt of this operation is verified before any precondition is checked again,
  // since its command may already have changed the container.
  if (auto launched = unfinished_attempt(held, attempt.operation_id))
    return finish_interrupted(ctx, attempt, held, *launched);

  const universe::SourceObservation seen = universe::observe_source(held.container_id, inspection);
  ZANDREL_ASSIGN(json artifacts, universe::artifacts_of(ctx.layout, held));
  bool elsewhere = false;
  // When no container was inspected, Podman is asked whether the reserved container ID exists
  // under another name; the answer feeds the blockers.
  if (!has_inspection(inspection)) {
    ZANDREL_ASSIGN(elsewhere, universe::under_another_name(ctx.podman, held.container_id));
  }
  const universe::Blockers blockers = universe::restore_local_blockers(held, seen, artifacts, elsewhere);
  // Any blocker refuses, with what was observed and the artifacts attached.
  if (!blockers.empty())
    return failure("Local restore preconditions not met; nothing was restored and the reservation is unchanged",
                   json{{"blockers", blockers},
                        {"reservation", held.view()},
                        {"observed", has_inspection(inspection) ? host::state_view(*inspection) : json(nullptr)},
                        {"artifacts", artifacts}});
  ZANDREL_ASSIGN(std::string graph_root, ctx.podman.graph_root(host::kPodmanListBound));
  // Only the qualified default graph root is accepted; any other store is refused before space is
  // measured.
  if (graph_root != host::kPodmanGraphRoot)
    return failure("Podman graph root " + graph_root + " is not the qualified default store " + host::kPodmanGraphRoot,
                   reservation_only(held));
  // Space is measured against the checkpoint operation's migration directory, after the blockers
  // and before anything is recorded.
  ZANDREL_ASSIGN(std::uint64_t required, required_bytes(ctx.layout.migration(held.operation_id), seen));
  ZANDREL_TRY(space_for(held, graph_root, required));
  return start_attempt(ctx, attempt, held, seen, graph_root, required);
}

}  // namespace zandrel::recovery
