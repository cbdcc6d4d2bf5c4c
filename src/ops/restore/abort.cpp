/*
 * Carries out migration_restore_abort on a destination host: a held restore claim is closed as
 * not_restored, or a not_restored claim is recorded when none exists. abort() loads the claim by
 * authorization ID; with none, decline() checks the inbox handoff and inserts the claim and its
 * outcome in one transaction. A held claim goes to close_held(), which waits for the restore
 * scope, measures graph-root free space, and lets remove_occupant() vet, optionally reclaim, and
 * remove the leftover container. It then proves the container and its cgroups gone and measures
 * space again before closing. AbortRun shares the state, so errors after the first effect are
 * reported as uncertain.
 */
#include "ops/restore/abort.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "containment/attempt_processes.h"
#include "containment/reclaim.h"
#include "containment/runtime_processes.h"
#include "host/commands.h"
#include "host/container_state.h"
#include "host/df.h"
#include "host/labels.h"
#include "host/podman.h"
#include "host/systemd.h"
#include "ops/restore/handoff.h"
#include "ops/restore/observation.h"
#include "ops/restore/outcome.h"
#include "ops/restore/restore.h"
#include "ops/restore/restore_steps.h"
#include "store/host_uuid.h"
#include "store/podman_log.h"
#include "store/private_files.h"
#include "store/stored_json.h"
#include "universe/ownership.h"

#include <limits>

namespace zandrel::restore {
namespace {

// The reason is stored in the closing patch as the claim's reason for becoming not_restored.
constexpr const char* kAbortReason = "migration_restore_abort";
// Recorded on the claim before a removal is requested, so that a retry after
// a crash still proves that container's cgroups gone before it closes.
constexpr const char* kRemovingKey = "removing_container_id";

// One abort of one held claim, and what it has done so far.
struct AbortRun {
  // All five references are taken from abort()'s arguments and locals, so an AbortRun must not
  // outlive the abort() call that builds it.
  const journal::Context& ctx;
  const journal::Attempt& attempt;
  const AbortRequest& request;
  const universe::Lookup& occupant;
  const store::Claim& claim;
  std::string dir;  // the claim's operation directory
  // The proof stays null until a reclaim runs. It is then copied into uncertain errors and into
  // the closing patch.
  json proof = nullptr;
  // The flag is set just before the removal request, so that an error from the request itself is
  // still reported as a removal that may have acted.
  bool removal_attempted = false;

  // Null when the lookup is empty or holds null, which means no container stands under the
  // universe's name.
  json observed() const { return occupant && !occupant->is_null() ? host::state_view(*occupant) : json(nullptr); }

  // Every caller uses this before any reclaim or removal, so its message may state that nothing
  // was changed.
  Error refused(const std::string& message, json detail = nullptr) const {
    return failure(message, json{{"observed", observed()}, {"restore_claim", claim.view()}, {"detail", detail}});
  }

  // A step after the first possible effect failed: what was done is not
  // known for certain, and the claim stays open for a retry.
  Error uncertain(const std::string& cause) const {
    // The first true condition wins. When reclaim_processes was requested, the signal wording is
    // used even if a removal was also attempted.
    const char* qualifier = request.reclaim_processes ? "the reclaim path may already have sent signals"
                            : removal_attempted       ? "the container removal path may already have acted"
                                                      : "no external effect is proven";
    return failure(cause + "; " + qualifier +
                       ", so no no-effect claim is made. The restore claim remains open and the effect is uncertain",
                   json{{"observed", observed()},
                        {"restore_claim", claim.view()},
                        {"reclaim", proof},
                        {"container_removal_attempted", removal_attempted},
                        {"effect_state", "uncertain"}});
  }
};

// These are the two states this abort can close. claim_scope_finished uses the test to skip claims
// in any other state.
bool held(const store::Claim& claim) { return claim.state == "restoring" || claim.state == "restore_failed"; }

// The unit name is derived from the claim's operation ID. A busy unit means a restore may still be
// acting, so nothing may be removed yet.
Status scope_finished(const store::Claim& claim) {
  const std::string unit = restore_unit(claim.operation_id);
  if (!host::unit_busy(unit)) return ok_status();
  return failure("The restore scope of the claim has not finished, or its state cannot be queried; nothing was removed",
                 json{{"scope", unit}, {"restore_claim", claim.view()}});
}

// A report with no count, or a count that is not an unsigned 64-bit number, reads as 0.
std::uint64_t count_of(const json& report) {
  const json* v = member(report, "count");
  return v ? json_u64(*v).value_or(0) : 0;
}

// The checks on the container standing under the universe's name, then the
// reclaim when asked for, then its removal. The removed container's ID.
Result<std::string> remove_occupant(AbortRun& run, const std::string& graph_root, std::uint64_t bytes_before,
                                    json& before) {
  // The caller invokes this only when occupant holds a non-null document. The checks run in the
  // order label, running state, creation time, ownership and cgroup verdict, and each refuses
  // before any effect.
  const json& doc = *run.occupant;
  if (!host::labelled_for(doc, run.attempt.universe_uuid))
    return run.refused(
        "The container under the universe name is not labelled for this universe, so this claim did not create it");
  if (host::process_active(doc))
    return run.refused(
        "The container is running: abort never removes a running universe; retry migration_restore to verify it, or "
        "investigate it");
  // A missing or unparsable Created value is refused the same way as an older container. For
  // example, with the claim created at 1000, a container created at 999 is refused and one created
  // at 1000 passes.
  const json created = member_or_null(doc, "Created");
  const auto created_at = created.is_string() ? host::epoch(created.get_ref<const std::string&>()) : std::nullopt;
  if (!created_at || *created_at < run.claim.created_at) return run.refused("The container predates this claim");
  const std::string id = string_member(doc, "Id").value_or("");
  // A database error from the ownership check is returned as it stands; nothing has been done at
  // that point.
  ZANDREL_ASSIGN(bool owned, universe::verified_owner(run.ctx.db, id));
  if (owned) return run.refused("The container is owned by a verified operation of this host");

  // The report is written through the out-parameter, so close_held can record it in the claim as
  // runtime_processes_before_removal.
  before = containment::runtime_processes(id, run.claim.created_at);
  const containment::AttemptProcesses verdict = containment::attempt_processes(before, run.request.reclaim_processes);
  using containment::AttemptProcesses;
  if (verdict == AttemptProcesses::unknown || verdict == AttemptProcesses::invalid_count ||
      verdict == AttemptProcesses::invalid_verdict)
    return run.refused("The failed restore's cgroup membership is unknown; an unreadable cgroup is not empty",
                       json{{"runtime_processes", before}});
  // The count is taken before any reclaim. After a reclaim, completeness is demanded only when
  // processes were counted: a count of 0 with an incomplete proof continues, while a count of 3
  // with one stops as uncertain.
  const std::uint64_t counted = count_of(before);
  if (verdict == AttemptProcesses::unprovable)
    return run.refused(
        "Processes naming this container run outside its cgroups, so this host cannot prove they belong to the "
        "failed restore; nothing was removed or signalled",
        json{{"runtime_processes", before}});
  // The space figures in the detail show how much the caller should expect removal to fail to free
  // while those processes still hold their files.
  if (verdict == AttemptProcesses::needs_reclaim)
    return run.refused(
        "Processes of the failed restore are still in this container's cgroups: removing it now would unlink the "
        "files they are writing without freeing the space. They are reported, not ended; retry with "
        "reclaim_processes: true to end the ones this host can prove belong to the attempt",
        json{{"runtime_processes", before}, {"graph_root", graph_root}, {"available_bytes", bytes_before}});

  // The proof is written durably before its completeness is judged, so even a partial reclaim
  // leaves a record. From here on, errors are uncertain because signals may already have been
  // sent.
  if (run.request.reclaim_processes) {
    run.proof = containment::reclaim(id, run.claim.created_at);
    run.proof["requested_by"] = json{{"operation_id", run.attempt.operation_id},
                                     {"authorization_ref", run.request.authorization_ref},
                                     {"reclaim_processes", true}};
    run.proof["graph_root"] = graph_root;
    run.proof["available_bytes_before"] = bytes_before;
    // The file name carries the abort's operation ID, so each abort operation writes its own proof
    // file inside the claim's directory.
    const std::string file = join_path(run.dir, "reclaim-" + run.attempt.operation_id + ".json");
    if (auto written = store::write_private(file, dump_document(run.proof)); !written)
      return run.uncertain("the reclaim proof could not be durably written: " + written.error().message);
    if (counted > 0 && !is_true(run.proof, "complete"))
      return run.uncertain("the reclaim did not end every process of the failed restore (" +
                           string_member(run.proof, "incomplete_reason").value_or("") + ")");
  }

  // The container ID is merged into the claim's detail before removal is requested, and the
  // claim's state stays as it is. If this run stops after the removal, a later close_held still
  // finds the ID and proves that container's cgroups gone.
  if (auto noted = store::merge_claim(run.ctx.db, run.claim.authorization_id, run.claim.state, std::nullopt,
                                      json{{kRemovingKey, id}});
      !noted)
    return run.uncertain("the container to be removed could not be recorded: " + noted.error().message);
  (void)store::copy_podman_log(doc, "RestoreLog", kRestoreLogFile,
                               join_path(run.dir, "abort-" + run.attempt.operation_id + "-restore.log"));
  run.removal_attempted = true;
  if (auto removed = run.ctx.podman.call(host::kPodmanActionBound, host::podman_args::rm(id)); !removed)
    return run.uncertain("container removal returned an error: " + removed.error().message);
  // Absence must show both by name and in the full listing by immutable ID; a container found
  // either way keeps the claim open.
  auto by_name = run.ctx.podman.inspect(host::container_name(run.attempt.universe_uuid));
  if (!by_name)
    return run.uncertain("container absence by name could not be observed after removal: " + by_name.error().message);
  auto listing = run.ctx.podman.containers();
  if (!listing)
    return run.uncertain("container absence by immutable ID could not be observed after removal: " +
                         listing.error().message);
  if ((*by_name && !(*by_name)->is_null()) || host::listed(*listing, id))
    return run.uncertain("the container is still present after the removal request");
  return id;
}

// Used for every error after a possible reclaim or removal. It adds effect_state "uncertain" to
// the caller's details.
Error after_effects(const std::string& message, json details) {
  details["effect_state"] = "uncertain";
  return failure(message, std::move(details));
}

json optional_id(const std::optional<std::string>& id) { return id ? json(*id) : json(nullptr); }

// The steps run in a fixed order: scope finished, space before, optional removal, observation,
// cgroup proof, space after, then close. Each error before the removal states that nothing was
// removed; each error after it is reported as uncertain.
Result<json> close_held(AbortRun& run) {
  const journal::Context& ctx = run.ctx;
  const std::string& authorization_id = run.claim.authorization_id;
  ZANDREL_TRY(scope_finished(run.claim));
  ZANDREL_ASSIGN(std::string graph_root, ctx.podman.graph_root(host::kPodmanListBound));
  auto before = host::available_bytes(graph_root);
  if (!before)
    return failure("Available space under " + graph_root +
                       " could not be observed before the abort: " + before.error().message + "; nothing was removed",
                   json{{"restore_claim", run.claim.view()},
                        {"graph_root",
                         {{"path", graph_root},
                          {"known", false},
                          {"available_bytes", nullptr},
                          {"error", before.error().message}}}});

  // With no container under the name, nothing is removed, and the run goes straight to
  // verification with removed left empty.
  const bool occupied = run.occupant && !run.occupant->is_null();
  json before_report = nullptr;
  std::optional<std::string> removed;
  if (occupied) {
    ZANDREL_ASSIGN(removed, remove_occupant(run, graph_root, *before, before_report));
  }

  // Any error from this point on follows a possible effect, so it leaves the claim open as
  // uncertain.
  auto observed = observation(ctx.podman, run.attempt.universe_uuid);
  if (!observed)
    return after_effects(
        "The abort may have reclaimed processes or removed its container, but the universe could not "
        "be observed afterwards: " +
            observed.error().message + "; the claim remains open",
        json{{"removed_container_id", optional_id(removed)}, {"reclaim", run.proof}});
  const json* container = member(*observed, "universe_container");
  if (container && is_true(*container, "present"))
    return after_effects(
        "A universe container is present after the abort; earlier reclaim or removal effects may already have "
        "occurred, the claim remains open",
        json{{"removed_container_id", optional_id(removed)}, {"reclaim", run.proof}, {"observed", *observed}});

  // A container an earlier run of an abort asked Podman to remove is proven
  // gone the same way as one removed now before the claim can close.
  std::optional<std::string> gone = removed;
  // stored_json parses the claim's detail text. The key is present only if an earlier run recorded
  // a removal target and did not close the claim.
  if (!gone) gone = string_member(store::stored_json(run.claim.detail), kRemovingKey);
  json after = nullptr;
  if (gone) {
    // The cgroups must be both known and known absent; an unreadable state keeps the claim open.
    after = containment::runtime_processes(*gone, run.claim.created_at);
    if (!is_true(after, "known") || !is_true(after, "cgroups_known_absent"))
      return after_effects(
          "The container was removed, but disappearance of its cgroups could not be verified; the "
          "claim remains open",
          json{{"removed_container_id", *gone}, {"runtime_processes", after}});
  }
  (*observed)["runtime_processes_of_removed_container"] = after;

  auto after_bytes = host::available_bytes(graph_root);
  if (!after_bytes)
    return after_effects("The abort may have removed or reclaimed runtime state, but available space under " +
                             graph_root + " could not be observed afterwards: " + after_bytes.error().message +
                             "; the claim remains open",
                         json{{"removed_container_id", optional_id(gone)},
                              {"runtime_processes", after},
                              {"graph_root",
                               {{"path", graph_root},
                                {"known", false},
                                {"available_bytes_before", *before},
                                {"available_bytes_after", nullptr},
                                {"error", after_bytes.error().message}}}});
  // The larger value minus the smaller one cannot underflow in unsigned arithmetic. It must fit in
  // int64 before the sign is applied. For example, 5000 before and 12000 after gives +7000
  // recovered, and the reverse gives -7000.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t high = std::max(*after_bytes, *before), low = std::min(*after_bytes, *before);
  if (high - low > kMax)
    return after_effects(
        "The abort may have changed runtime state, but the graph-root byte delta cannot be "
        "represented: the difference exceeds a signed 64-bit number; the claim remains open",
        json{{"removed_container_id", optional_id(gone)},
             {"runtime_processes", after},
             {"graph_root",
              {{"path", graph_root},
               {"known", false},
               {"available_bytes_before", *before},
               {"available_bytes_after", *after_bytes},
               {"error", "the difference exceeds a signed 64-bit number"}}}});
  const auto delta = static_cast<std::int64_t>(high - low);
  const std::int64_t recovered = *after_bytes >= *before ? delta : -delta;

  // When no container is gone, conmon_scope_absent and container_cgroups_absent are null and
  // runtime_processes_remaining is 0.
  const json patch{{"reason", kAbortReason},
                   {"restore_scope_finished", true},
                   {"conmon_scope_absent", gone ? json(true) : json(nullptr)},
                   {"container_cgroups_absent", gone ? member_or_null(after, "cgroups_known_absent") : json(nullptr)},
                   {"runtime_processes_remaining", gone ? member_or_null(after, "count") : json(0)},
                   {"runtime_processes", after},
                   {"runtime_processes_before_removal", before_report},
                   {"reclaim_processes_requested", run.request.reclaim_processes},
                   {"reclaim", run.proof},
                   {"authorization_ref", run.request.authorization_ref},
                   {"graph_root",
                    {{"path", graph_root},
                     {"known", true},
                     {"available_bytes_before", *before},
                     {"available_bytes_after", *after_bytes},
                     {"recovered_bytes", recovered}}}};
  // The action is removed_restore_leftover only if this run removed the container. A container
  // removed by an earlier run closes as none_absent.
  ZANDREL_ASSIGN(store::Claim closed, close(ctx, authorization_id, run.attempt.operation_id, gone, patch, *observed));
  return abort_result(ctx.layout, run.attempt.universe_uuid, closed,
                      removed ? "removed_restore_leftover" : "none_absent");
}

// No claim: this host declines the authorization without touching any
// container, after checking the handoff is addressed to it.
Result<json> decline(const journal::Context& ctx, const journal::Attempt& attempt, const AbortRequest& request,
                     const std::string& host_uuid) {
  // The handoff is loaded by the authorization ID before any write. A load error returns with
  // nothing recorded.
  ZANDREL_ASSIGN(Handoff handoff, load_handoff(ctx.layout, request.authorization_id));
  const json& h = handoff.doc;
  // string_member yields an optional, so a missing member compares unequal and is refused just
  // like a wrong value.
  if (string_member(h, "universe_uuid") != attempt.universe_uuid ||
      string_member(h, "destination_host_uuid") != host_uuid)
    return failure("The inbox handoff does not name this universe and this destination host; nothing was recorded",
                   json{{"handoff_sha256", handoff.sha256}});
  // One timestamp serves as both the claim's creation time and its closing time.
  const auto declined_at = static_cast<std::int64_t>(now());
  store::Claim c;
  c.authorization_id = request.authorization_id;
  c.operation_id = attempt.operation_id;
  c.universe_uuid = attempt.universe_uuid;
  c.handoff_sha256 = handoff.sha256;
  // Missing handoff members are stored as empty strings rather than refusing the decline.
  c.source_host_uuid = string_member(h, "source_host_uuid").value_or("");
  c.source_container_id = string_member(h, "source_container_id").value_or("");
  c.image_id = string_member(h, "image_id").value_or("");
  c.state = "not_restored";
  c.created_at = declined_at;
  c.detail = dump_compact(json{{"declined_without_restore", true},
                               {"closed_by_operation", attempt.operation_id},
                               {"closed_at", declined_at},
                               {"removed_container_id", nullptr}});
  // Handoff bytes that are not strict UTF-8 end the decline here, before anything is written.
  ZANDREL_ASSIGN(c.handoff, strict_utf8(handoff.bytes));
  // Podman is asked before the transaction, which then holds the database
  // only for its own writes.
  ZANDREL_ASSIGN(json observed, observation(ctx.podman, attempt.universe_uuid));
  {
    // The commit is the last step, so an error in the insert, the re-read or the outcome calls
    // returns without committing.
    ZANDREL_ASSIGN(auto tx, db::Transaction::begin(ctx.db));
    ZANDREL_TRY(store::insert_claim(ctx.db, c));
    // The outcome text is built from the row as stored, not from the in-memory claim.
    ZANDREL_ASSIGN(store::Claim inserted, claim_now(ctx.db, c.authorization_id, "Restore claim not persisted"));
    ZANDREL_ASSIGN(std::string text,
                   outcome_text(inserted, attempt.operation_id, "not_restored", std::nullopt, observed, declined_at));
    ZANDREL_TRY(store::set_outcome(ctx.db, c.authorization_id, text));
    ZANDREL_TRY(tx.commit());
  }
  // The claim is read again after the commit, so the result reflects what was committed.
  ZANDREL_ASSIGN(store::Claim declined, claim_now(ctx.db, c.authorization_id, "Restore claim disappeared"));
  return abort_result(ctx.layout, attempt.universe_uuid, declined, "declined_without_restore");
}

}  // namespace

// The outcome is published first; an error there returns without a result. Detail keys the claim
// lacks come out as null, so every action, including a repeated abort, returns the same set of
// members.
Result<json> abort_result(const store::Layout& layout, const std::string& universe_uuid, const store::Claim& claim,
                          const std::string& action) {
  ZANDREL_ASSIGN(json published, publish_outcome(layout, claim));
  const json detail = store::stored_json(claim.detail);
  json result{{"status", "verified"},
              {"operation", "migration_restore_abort"},
              {"universe_uuid", universe_uuid},
              {"authorization_id", claim.authorization_id},
              {"handoff_sha256", claim.handoff_sha256},
              {"claim_operation_id", claim.operation_id},
              {"action", action},
              {"outcome",
               {{"result", "not_restored"},
                {"file", published["file"]},
                {"sha256", claim.outcome_sha256 ? json(*claim.outcome_sha256) : json(nullptr)}}},
              {"restore_claim", claim.view()},
              {"note", kAbortNote}};
  for (const char* key : {"removed_container_id", "conmon_scope_absent", "container_cgroups_absent",
                          "runtime_processes_remaining", "runtime_processes", "runtime_processes_before_removal",
                          "reclaim_processes_requested", "reclaim", "authorization_ref", "graph_root"})
    result[key] = member_or_null(detail, key);
  return result;
}

// Succeeds without a check when the claim is absent, belongs to another universe or is not held.
// Only a held claim of this universe has its scope checked.
Status claim_scope_finished(const journal::Context& ctx, const journal::Attempt& attempt, const AbortRequest& request) {
  ZANDREL_ASSIGN(auto claim, store::claim(ctx.db, request.authorization_id));
  if (!claim || claim->universe_uuid != attempt.universe_uuid || !held(*claim)) return ok_status();
  return scope_finished(*claim);
}

Result<json> abort(const journal::Context& ctx, const journal::Attempt& attempt, const AbortRequest& request,
                   const universe::Lookup& inspection) {
  // The host UUID is needed only by decline(), but a read error stops any abort.
  ZANDREL_ASSIGN(std::string host_uuid, store::host_uuid(ctx.db));
  ZANDREL_ASSIGN(auto found, store::claim(ctx.db, request.authorization_id));
  if (!found) return decline(ctx, attempt, request, host_uuid);
  const store::Claim& claim = *found;
  // The claim, not the request, says which universe the authorization is
  // about: an abort naming another universe would judge and remove that
  // universe's container under this claim.
  if (claim.universe_uuid != attempt.universe_uuid)
    return failure("The restore claim of authorization " + request.authorization_id + " is for universe " +
                       claim.universe_uuid + ", not " + attempt.universe_uuid + "; nothing was changed",
                   json{{"restore_claim", claim.view()}});
  // A claim that is already not_restored is returned unchanged. The action tells whether this
  // operation ID closed it or an earlier one did, so retries stay without effect.
  if (claim.state == "not_restored") {
    const auto closed_by = string_member(store::stored_json(claim.detail), "closed_by_operation");
    return abort_result(ctx.layout, attempt.universe_uuid, claim,
                        closed_by == attempt.operation_id ? "closed_by_this_operation" : "none_already_not_restored");
  }
  // A verified restore is never aborted, because its container is the active universe.
  if (claim.state == "restored")
    return failure("The restore of authorization " + request.authorization_id + " was verified (container " +
                       claim.container_id.value_or("") +
                       "); aborting would remove the active universe. Nothing was changed.",
                   json{{"restore_claim", claim.view()}});
  // The run's directory is the migration directory of the claim's operation, where the reclaim
  // proof and the copied restore log are written.
  AbortRun run{ctx, attempt, request, inspection, claim, ctx.layout.migration(claim.operation_id)};
  return close_held(run);
}

}  // namespace zandrel::restore
