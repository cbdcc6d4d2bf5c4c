/*
 * Dispatches a checkpoint on the universe's reservation. With none, or with a settled one of
 * another migration, fresh_start assesses, prepares an empty artifact directory, reserves in one
 * transaction, writes the preflight report and captures. With one of this operation, resume asks
 * resume_step and finalizes, recaptures after a fresh assessment, or fails the reservation. A
 * reservation of another unsettled migration is refused without change. refuse_while_scope_runs is
 * meant to run before the container is looked up, and checkpoint_unit names the per-operation
 * scope both capture and that check use.
 */
#include "ops/migration/checkpoint.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "host/commands.h"
#include "host/container_state.h"
#include "host/labels.h"
#include "host/systemd.h"
#include "ops/migration/assessment.h"
#include "ops/migration/checkpoint_steps.h"
#include "ops/migration/resume_decision.h"
#include "store/handoff_files.h"
#include "store/private_files.h"
#include "store/reservation.h"

#include <sys/stat.h>

#include <cerrno>

namespace zandrel::migration {
namespace {

constexpr const char* kPreflightFile = "preflight.json";

Error preconditions_failure(const char* message, const Assessment& a) {
  return failure(message, json{{"blockers", a.blockers}, {"facts", a.facts}});
}

// The artifact directory of a fresh start: reused only when it is empty, so
// no file of another run can pass for this one's.
Status prepare_artifact_directory(const std::string& dir) {
  struct stat st {};
  // An existing entry that is not a directory counts as non-empty and is refused.
  if (::lstat(dir.c_str(), &st) == 0) {
    bool empty = S_ISDIR(st.st_mode);
    if (empty) {
      ZANDREL_ASSIGN(std::vector<std::string> names, dir_entries(dir));
      empty = names.empty();
    }
    if (!empty)
      return error(
          "An artifact directory for this operation exists without a reservation and is not empty; refusing to reuse "
          "it");
  } else if (errno != ENOENT) {
    return os_error("inspect", dir, errno);
  }
  return create_private_dir(dir);
}

Status insert_reservation(const journal::Context& ctx, const journal::Attempt& attempt, const SourceFacts& request,
                          const json& observed) {
  // The state starts as reserved and ?8, the current time, fills two columns.
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(ctx.db,
                                                   "INSERT INTO migration_reservations "
                                                   "VALUES(?1,?2,?3,?4,?5,?6,?7,'reserved',?8,?8,NULL)"));
  // The observed StartedAt is stored, tying the reservation to the exact run assessed.
  return stmt
      .bind_all(attempt.universe_uuid, attempt.operation_id, request.container_id, host::bare_image_id(request.image),
                request.source_host_uuid, request.destination_host_uuid, host::started_at_text(observed), now())
      .run();
}

// Reserves the universe for this operation. A settled reservation an
// earlier migration left goes into the history in the same transaction, so
// it is never archived for a checkpoint that does not take its place: it
// holds the kept checkpoint a local restore resumes.
Status reserve(const journal::Context& ctx, const journal::Attempt& attempt, const SourceFacts& request,
               const json& observed, const std::optional<store::Reservation>& settled) {
  ZANDREL_ASSIGN(auto tx, db::Transaction::begin(ctx.db));
  // Archiving and inserting happen in one transaction; commit is reached only after both succeed.
  if (settled) {
    ZANDREL_ASSIGN(bool archived,
                   store::archive_reservation(ctx.db, attempt.universe_uuid, settled->state, attempt.operation_id));
    // archive_reservation is given the state read earlier, so a reservation that changed since
    // then is not archived.
    if (!archived) return error("The settled reservation of the universe changed before it could be archived");
  }
  ZANDREL_TRY(insert_reservation(ctx, attempt, request, observed));
  return tx.commit();
}

// A checkpoint of a universe without a reservation of its own: `settled` is
// the earlier migration's settled reservation it replaces, if any.
Result<json> fresh_start(const journal::Context& ctx, const journal::Attempt& attempt, const SourceFacts& request,
                         const universe::Lookup& inspection, const std::string& dir,
                         const std::optional<store::Reservation>& settled) {
  ZANDREL_ASSIGN(Assessment a, assess(ctx, attempt.universe_uuid, request, inspection, false));
  // Blockers are checked before the directory or reservation is touched, so a refused checkpoint
  // leaves nothing behind.
  if (!a.blockers.empty())
    return preconditions_failure("Checkpoint preconditions not met; nothing was reserved, suspended or written", a);
  // The directory is prepared before reserving: a later fresh start that finds it non-empty
  // without a reservation refuses it.
  ZANDREL_TRY(prepare_artifact_directory(dir));
  ZANDREL_TRY(reserve(ctx, attempt, request, a.observed, settled));
  // Written after the reservation; an interruption between the two is repaired by capture_again.
  ZANDREL_TRY(store::write_private(join_path(dir, kPreflightFile), dump_document(a.facts)));
  // The reservation is read back so the run carries the persisted row, not the request.
  ZANDREL_ASSIGN(auto held, store::reservation(ctx.db, attempt.universe_uuid));
  if (!held) return error("Reservation not persisted");
  return capture(CheckpointRun{ctx, attempt, std::move(*held), dir});
}

// The same process still runs: it is assessed again, as a first run would
// before suspending it, and captured.
Result<json> capture_again(const journal::Context& ctx, const journal::Attempt& attempt, const SourceFacts& request,
                           const universe::Lookup& inspection, const CheckpointRun& run) {
  // true: a frozen cgroup from the interrupted attempt is expected here.
  ZANDREL_ASSIGN(Assessment a, assess(ctx, attempt.universe_uuid, request, inspection, true));
  if (!a.blockers.empty())
    return fail_reservation(run, "Checkpoint preconditions are no longer met; nothing was suspended",
                            json{{"blockers", a.blockers}, {"facts", a.facts}});
  // A run interrupted right after its reservation never wrote its report.
  const std::string report = join_path(run.dir, kPreflightFile);
  ZANDREL_ASSIGN(store::FileProbe kept, store::regular_file(report));
  // An existing report is kept as first written.
  if (!kept.exists) ZANDREL_TRY(store::write_private(report, dump_document(a.facts)));
  return capture(run);
}

Result<json> resume(const journal::Context& ctx, const journal::Attempt& attempt, const SourceFacts& request,
                    const universe::Lookup& inspection, CheckpointRun run) {
  const store::Reservation& held = run.reservation;
  // The reservation state and the inspected container together decide the step.
  switch (resume_step(held, inspection)) {
    case ResumeStep::refuse:
      return failure("The reservation of this checkpoint operation is in state " + held.state +
                         "; the operation cannot resume and nothing was changed",
                     json{{"reservation", held.view()}});
    case ResumeStep::source_absent:
      return fail_reservation(run, "The reserved source container is absent; nothing can be finalized or recaptured",
                              json{{"reason", "reserved source container is absent"}});
    case ResumeStep::finalize:
      return finalize(run, true);  // the earlier attempt's dump completed
    case ResumeStep::capture_again:
      return capture_again(ctx, attempt, request, inspection, run);
    case ResumeStep::neither:
      break;
  }
  const json& doc = *inspection;
  return fail_reservation(run,
                          "The reserved source is neither checkpointed by this operation nor the same running "
                          "process; nothing was restarted or recaptured",
                          json{{"observed", host::state_view(doc)},
                               {"checkpointed", host::state_copy(doc, "Checkpointed")},
                               {"checkpointed_at", host::state_copy(doc, "CheckpointedAt")}});
}

}  // namespace

// Example: operation "abc" gives kCheckpointUnitPrefix + "abc" + kScopeSuffix.
std::string checkpoint_unit(const std::string& operation_id) {
  return host::kCheckpointUnitPrefix + operation_id + host::kScopeSuffix;
}

Status refuse_while_scope_runs(const journal::Context& ctx, const journal::Attempt& attempt, const SourceFacts&) {
  ZANDREL_ASSIGN(auto held, store::reservation(ctx.db, attempt.universe_uuid));
  // With no reservation, or one held by another operation, no scope of this operation can be
  // running.
  if (!held || held->operation_id != attempt.operation_id) return ok_status();
  const std::string unit = checkpoint_unit(attempt.operation_id);
  // unit_busy is the only test, and it covers both a live scope and one whose state cannot be
  // queried, as the message says.
  if (!host::unit_busy(unit)) return ok_status();
  return failure(
      "The checkpoint scope of this operation has not finished, or its state cannot be queried; retry after it "
      "finishes",
      json{{"reservation", held->view()}, {"scope", unit}});
}

Result<json> checkpoint(const journal::Context& ctx, const journal::Attempt& attempt, const SourceFacts& request,
                        const universe::Lookup& inspection) {
  // The artifact directory is keyed by operation id, so retries of one operation share it.
  const std::string dir = ctx.layout.migration(attempt.operation_id);
  ZANDREL_ASSIGN(auto held, store::reservation(ctx.db, attempt.universe_uuid));
  if (!held) return fresh_start(ctx, attempt, request, inspection, dir, std::nullopt);
  if (held->operation_id == attempt.operation_id)
    return resume(ctx, attempt, request, inspection, CheckpointRun{ctx, attempt, std::move(*held), dir});
  // A settled reservation of an earlier migration makes room for this one,
  // once this one's checks have passed.
  if (settled_by_another(*held, attempt.operation_id)) return fresh_start(ctx, attempt, request, inspection, dir, held);
  // A reservation of another operation that is not settled blocks this one, and nothing changes.
  return failure(
      "Universe is already reserved by migration operation " + held->operation_id + " (state " + held->state + ")",
      json{{"reservation", held->view()}});
}

}  // namespace zandrel::migration
