/*
 * Applies and verifies the collector's two effects: marking a terminal reservation collected with
 * a tombstone, and handing the abort of a failed restore to a supplied RestoreAbort. Each effect
 * writes a row to garbage_collection_effects on entry and writes it again after a verification
 * that re-reads the database, Podman and the runtime processes. recorded_effect reads that row
 * back. The number of runtime reclaims is capped per operation through
 * garbage_collection_reclaim_attempts. For an abort, abort_precheck must pass before
 * abort_failed_restore, which records an uncertain entry and then calls enter_abort. Verification
 * never undoes anything; it lists blockers, and verified is true only when there are none.
 */
#include "ops/collector/effects.h"

#include "common/clock.h"
#include "containment/attempt_processes.h"
#include "containment/reclaim.h"
#include "containment/runtime_processes.h"
#include "host/container_state.h"
#include "host/podman.h"
#include "ops/collector/barrier.h"
#include "ops/collector/plan.h"
#include "ops/collector/versions.h"
#include "store/collection.h"
#include "store/reservation.h"
#include "universe/gates.h"

namespace zandrel::collector {
namespace {

// abort_refusal appends this to each refusal, so every refusal message says that nothing happened.
constexpr const char* kNotEntered = "; nothing was collected and migration_restore_abort was not entered";

// Whether the container now is the one observed just before the
// collection: absent then and now, or the same container in the same state,
// still not running.
json container_unchanged(const json& before, const Quiet& now_seen) {
  // A failed observation gives null rather than false, so verify_collection can report "state
  // unknown" apart from "changed".
  if (now_seen.error) return nullptr;
  const bool was_present = is_true(before, "present");
  // No container now counts as unchanged only if none was present before either.
  if (!now_seen.inspection) return !was_present;
  // A container that is present now but was absent before has appeared during the collection.
  if (!was_present) return false;
  const json& doc = *now_seen.inspection;
  // The Id, status and Checkpointed value must all match the earlier observation, and no process
  // may be active. A container that is now running counts as changed even if its Id is the same.
  return text_member(doc, "Id") == text_member(before, "observed_container_id") &&
         host::status(doc) == text_member(before, "state") &&
         json_equal(host::state_copy(doc, "Checkpointed"), member_or_null(before, "checkpointed")) &&
         !host::process_active(doc);
}

// A failed durable read becomes a blocker, so a database error fails verification instead of
// looking like an absent row.
void add_durable_error(const char* what, const Error& e, json& errors, json& blockers) {
  errors[what] = e.message;
  blockers.push_back(std::string("the ") + what + " could not be verified from the durable state: " + e.message);
}

// A refusal is a failure that carries the candidate and the process report, with delegated false
// and zero effects, so the caller can see that the delegate was never called.
Error abort_refusal(const Target& target, const json& processes, const std::string& text) {
  return failure(text + kNotEntered, json{{"candidate", target.view()},
                                          {"runtime_processes", processes},
                                          {"delegated", false},
                                          {"effects_applied", 0}});
}

}  // namespace

// The columns are operation, candidate key, class, universe, time and the compact result. Each
// effect calls this once on entry and again with its verified result.
Status record_effect(const db::Connection& db, const std::string& operation_id, const Target& target,
                     const json& result) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(
                                db, "INSERT OR REPLACE INTO garbage_collection_effects VALUES(?1,?2,?3,?4,?5,?6)"));
  return stmt.bind_all(operation_id, target.key(), target.class_name, target.universe_uuid, now(), dump_compact(result))
      .run();
}

// There are three outcomes: no value when no row exists, the parsed document, or JSON null when
// the stored text does not parse. This lets a corrupt row be told apart from a missing one.
Result<std::optional<json>> recorded_effect(const db::Connection& db, const std::string& operation_id,
                                            const std::string& candidate_key) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db,
                                                   "SELECT result FROM garbage_collection_effects WHERE "
                                                   "operation_id=?1 AND candidate_key=?2"));
  stmt.bind_all(operation_id, candidate_key);
  ZANDREL_ASSIGN(auto text, db::optional_row<std::string>(stmt, [](const db::Statement& row) { return row.text(0); }));
  if (!text) return std::optional<json>();
  auto parsed = parse_json(*text);
  return parsed ? std::optional<json>(std::move(*parsed)) : std::optional<json>(json(nullptr));
}

// Counts rows for the operation. Each successful reserve_reclaim adds one row, so this is the
// number of slots used.
Result<std::uint64_t> reclaim_reservations(const db::Connection& db, const std::string& operation_id) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(
                                db, "SELECT COUNT(*) FROM garbage_collection_reclaim_attempts WHERE operation_id=?1"));
  stmt.bind(1, operation_id);
  ZANDREL_ASSIGN(bool row, stmt.step());
  // COUNT(*) always yields a row, so a missing row is reported as an error instead of being read
  // as zero.
  if (!row) return error("Counting reclaim attempts returned no row");
  ZANDREL_ASSIGN(std::int64_t count, stmt.integer(0));
  return static_cast<std::uint64_t>(count);
}

// Returns the slot number from 1 upward, or no value once the allowance is used up. For example,
// with a limit of 2 and two rows already stored, the count of 2 reaches the limit and nothing is
// inserted.
Result<std::optional<std::uint64_t>> reserve_reclaim(const db::Connection& db, const std::string& operation_id,
                                                     const std::string& candidate_key,
                                                     std::uint64_t max_runtime_reclaims) {
  // The count and the insert run under one transaction, so a slot is taken only together with the
  // count it was checked against.
  ZANDREL_ASSIGN(auto tx, db::Transaction::begin(db));
  ZANDREL_ASSIGN(std::uint64_t count, reclaim_reservations(db, operation_id));
  if (count >= max_runtime_reclaims) return std::optional<std::uint64_t>();  // rolled back: nothing written
  ZANDREL_ASSIGN(auto insert, db::Statement::prepare(db,
                                                     "INSERT INTO garbage_collection_reclaim_attempts("
                                                     "operation_id,candidate_key,reserved_at) VALUES(?1,?2,?3)"));
  ZANDREL_TRY(insert.bind_all(operation_id, candidate_key, now()).run());
  ZANDREL_TRY(tx.commit());
  // The slot just taken is one past the count read before the insert.
  return std::optional<std::uint64_t>(count + 1);
}

// Returns true only when the claim row exists, its state is not_restored, and its detail is a JSON
// object whose closed_by_operation is this operation. A missing row, another state, a null detail
// or detail that does not parse all give false, not an error.
Result<bool> claim_closed_by(const db::Connection& db, const std::string& authorization_id,
                             const std::string& operation_id) {
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(
                                db, "SELECT state,detail FROM migration_restore_claims WHERE authorization_id=?1"));
  stmt.bind(1, authorization_id);
  ZANDREL_ASSIGN(bool row, stmt.step());
  if (!row) return false;
  ZANDREL_ASSIGN(std::string state, stmt.text(0));
  ZANDREL_ASSIGN(std::optional<std::string> detail, stmt.optional_text(1));
  if (state != "not_restored" || !detail) return false;
  auto parsed = parse_json(*detail);
  // A detail that parses to something other than an object also gives false.
  return parsed && parsed->is_object() && string_member(*parsed, "closed_by_operation") == operation_id;
}

// Reads either layout of a stored effect result: the top-level container_before written by
// collect_reservation, or the copy under verified_from_outside. A null top-level value falls
// through to the copy.
json container_before_of(const json& effect_result) {
  if (const json* top = member(effect_result, "container_before"); top && !top->is_null()) return *top;
  return member_or_null(member_or_null(effect_result, "verified_from_outside"), "container_before");
}

// Each durable read is made on its own and keeps its own error, so one failed read does not hide
// the others. All findings are turned into blockers afterwards in one pass.
json verify_collection(const journal::Context& ctx, const Target& target, const json& class_number,
                       const json& container_before, const json& collected_from_state) {
  const std::string& u = target.universe_uuid;
  const Quiet seen = observe_quietly(ctx.podman, host::container_name(u));
  json blockers = json::array(), durable_errors = json::object();
  json reservation_view = nullptr, tombstone_view = nullptr, history = json::array();
  std::string state_now;
  bool tombstone_present = false, create_refused = false, generic_refused = false;
  std::optional<Error> reservation_error, tombstone_error, history_error, create_error, gate_error;

  // A missing reservation row leaves state_now empty, which the state check below counts as not
  // collected.
  if (auto r = store::reservation(ctx.db, u); !r) {
    reservation_error = r.error();
  } else if (*r) {
    reservation_view = (*r)->view();
    state_now = (*r)->state;
  }
  if (auto t = store::tombstone(ctx.db, u); !t) {
    tombstone_error = t.error();
  } else if (*t) {
    tombstone_view = **t;
    tombstone_present = true;
  }
  if (auto h = store::collection_history(ctx.db, u); !h)
    history_error = h.error();
  else
    history = *h;
  // The gates report a refusal as an error. A failure-kind error is the expected refusal, and any
  // other kind means the gate itself could not be evaluated.
  if (auto refused = universe::refuse_identity_reuse(ctx.db, u, "create"); !refused) {
    if (refused.error().is_failure())
      create_refused = true;
    else
      create_error = refused.error();
  }
  // The result of the start gate is reported under generic_operations_refused but does not create
  // a blocker. Only a gate that could not be evaluated does.
  if (auto refused = universe::refuse_if_reserved(ctx.db, u, "start"); !refused) {
    if (refused.error().is_failure())
      generic_refused = true;
    else
      gate_error = refused.error();
  }
  const json unchanged = container_unchanged(container_before, seen);

  // Every state other than collected blocks, including the empty state of a missing row.
  if (!reservation_error && state_now != "collected")
    blockers.push_back("the reservation is in state " + state_now + " after the collection");
  if (!tombstone_error && !tombstone_present) blockers.push_back("no tombstone is recorded for the collected universe");
  if (!create_error && !create_refused)
    blockers.push_back("the tombstone does not refuse a create of the collected universe UUID");
  // An unobservable container and a changed container give different blockers, using the
  // null-versus-false result of container_unchanged.
  if (seen.error)
    blockers.push_back("the universe container could not be observed after the collection, so its state is unknown: " +
                       *seen.error);
  else if (unchanged != true)
    blockers.push_back("the universe container is not the one observed immediately before the collection");
  // Durable read errors are added last, both as named errors and as blockers.
  if (reservation_error) add_durable_error("reservation", *reservation_error, durable_errors, blockers);
  if (tombstone_error) add_durable_error("tombstone", *tombstone_error, durable_errors, blockers);
  if (history_error) add_durable_error("collection history", *history_error, durable_errors, blockers);
  if (create_error) add_durable_error("create refusal", *create_error, durable_errors, blockers);
  if (gate_error) add_durable_error("generic-operation gate", *gate_error, durable_errors, blockers);

  return json{
      {"action", "collected_reservation"},
      {"universe_uuid", u},
      {"class", target.class_name},
      {"class_number", class_number},
      {"collected_from_state", collected_from_state},
      {"container_before", container_before},
      {"reservation", reservation_view},
      {"tombstone", tombstone_view},
      {"collection_history", history},
      {"verified", blockers.empty()},
      {"verification_blockers", blockers},
      {"verified_from_outside",
       {{"observed_at", now()},
        {"reservation_state", reservation_view.is_null() ? json(nullptr) : json(state_now)},
        {"tombstone_present", tombstone_present},
        {"create_of_this_universe_uuid_refused", create_refused},
        {"generic_operations_refused", generic_refused},
        {"container_unchanged_by_the_collection", unchanged},
        {"container_before", container_before},
        {"container", seen.inspection ? host::state_view(*seen.inspection) : json(nullptr)},
        {"observation_error", seen.error ? json(*seen.error) : json(nullptr)},
        {"durable_observation_errors", durable_errors}}},
      {"starts_nothing", "the collection changed a recorded decision; it did not start, stop or remove anything"},
      {"history",
       "the reservation row, its artifacts, every authorization and every outcome are kept; the tombstone keeps the "
       "first proof and the collection history keeps every occurrence"}};
}

// Re-reads the reservation and then writes the state change, the collection record and the first
// effect row in one transaction. If any of them fails, none is committed. Verification runs only
// after the commit.
Result<json> collect_reservation(const journal::Context& ctx, const std::string& operation_id,
                                 const std::string& authorization_ref, const Target& target,
                                 const Candidate& fresh_candidate) {
  const std::string& u = target.universe_uuid;
  ZANDREL_ASSIGN(auto reservation, store::reservation(ctx.db, u));
  if (!reservation) return error("The reservation disappeared between the proof and the effect");
  // One timestamp is shared by the patch, the proof and the first effect row, so they agree on
  // when the collection happened.
  const auto at = static_cast<std::int64_t>(now());
  // container_before comes from the fresh classification's proofs, not from a new observation.
  // Verification therefore compares against the state that justified the effect.
  const json container_before = member_or_null(fresh_candidate.proofs, "container");
  // A missing container proof, or one without present:true, counts as absent.
  const bool absent = !is_true(container_before, "present");
  const std::uint64_t number = target.number();
  const std::string from_state = reservation->state;
  const json patch{{"collected_by_operation", operation_id}, {"collected_at", at},
                   {"collected_from_state", from_state},     {"collection_class", target.class_name},
                   {"collection_class_number", number},      {"collection_authorization_ref", authorization_ref}};
  const json proof{{"class", target.class_name},
                   {"class_number", number},
                   {"collected_by_operation", operation_id},
                   {"authorization_ref", authorization_ref},
                   {"collected_at", at},
                   {"collected_from_state", from_state},
                   {"collector_version", kCollectorVersion},
                   {"policy_version", kPolicyVersion},
                   {"proofs", fresh_candidate.proofs}};
  json first{{"action", "collected_reservation"},
             {"universe_uuid", u},
             {"class", target.class_name},
             {"class_number", number},
             {"collected_from_state", from_state},
             {"collected_at", at},
             {"container_before", container_before},
             {"effect_state", "committed"},
             {"verification", "pending"}};
  bool tombstone_written = false;
  {
    ZANDREL_ASSIGN(auto tx, db::Transaction::begin(ctx.db));
    ZANDREL_TRY(store::merge_state(ctx.db, u, "collected", patch));
    store::CollectionRecord record{u,
                                   target.class_name,
                                   static_cast<std::int64_t>(number),
                                   reservation->container_id,
                                   absent,
                                   reservation->operation_id,
                                   operation_id,
                                   at,
                                   proof};
    // Whether this collection wrote the tombstone is reported later as
    // tombstone_written_by_this_collection.
    ZANDREL_ASSIGN(tombstone_written, store::record_collection(ctx.db, record));
    // The first effect row commits with the collection, so if a later step fails, the stored row
    // still shows the effect as committed with verification pending.
    ZANDREL_TRY(record_effect(ctx.db, operation_id, target, first));
    ZANDREL_TRY(tx.commit());
  }

  // The barrier runs after the commit. If it fails, the function returns the unverified first
  // record without writing it again, so the stored row keeps verification pending.
  auto barrier = post_commit_test_barrier(operation_id, target);
  if (!barrier) {
    first["verified"] = false;
    first["verification_blockers"] =
        json::array({"the test-only post-commit barrier failed closed: " + barrier.error().message});
    first["tombstone_written_by_this_collection"] = tombstone_written;
    first["test_post_commit_barrier"] = failed_barrier_evidence(barrier.error().message);
    return first;
  }
  // Verification re-observes everything and replaces first entirely, so only fields set explicitly
  // below carry over.
  json result = verify_collection(ctx, target, number, container_before, from_state);
  result["effect_state"] = "committed";
  result["tombstone_written_by_this_collection"] = tombstone_written;
  // The barrier may succeed without producing evidence, and then no barrier field is added.
  if (*barrier) result["test_post_commit_barrier"] = **barrier;
  // This is the second write for this target; it stores the verified result.
  ZANDREL_TRY(record_effect(ctx.db, operation_id, target, result));
  return result;
}

Result<AbortEntry> abort_precheck(const journal::Context& ctx, const Target& target, const Candidate& fresh_candidate,
                                  bool reclaim_processes) {
  // An inspection error refuses the abort; an absent container does not.
  auto doc = ctx.podman.inspect(host::container_name(target.universe_uuid));
  if (!doc)
    return failure("The universe container could not be observed before the abort: " + doc.error().message +
                       "; nothing was collected",
                   json{{"candidate", target.view()}});
  AbortEntry entry;
  // The occupant is kept only when inspection returned a non-null document, and it is passed on to
  // the delegate.
  if (*doc && !(*doc)->is_null()) entry.occupant = **doc;
  const json claim = member_or_null(fresh_candidate.proofs, "claim");
  const json recorded = member_or_null(claim, "container_id");
  // Without a string container_id, the code builds a report with known:false, which
  // attempt_processes turns into unknown and therefore a refusal.
  if (!recorded.is_string()) {
    entry.processes = json{{"known", false},
                           {"count", nullptr},
                           {"authorizes_reclaim", false},
                           {"reason", "the failed restore claim records no immutable container ID"}};
  } else {
    const json created = member_or_null(claim, "created_at");
    // created_at is used as the lower bound only when it is a positive integer. Otherwise the
    // bound is 0.
    const std::int64_t since =
        created.is_number_integer() && created.get<std::int64_t>() > 0 ? created.get<std::int64_t>() : 0;
    entry.processes = containment::runtime_processes(recorded.get<std::string>(), since);
  }
  const json& p = entry.processes;
  using containment::AttemptProcesses;
  // Only the verdicts that reach the default branch let the abort proceed; each verdict listed
  // above refuses it with its own message.
  switch (containment::attempt_processes(p, reclaim_processes)) {
    case AttemptProcesses::unknown:
      return abort_refusal(target, p,
                           "Whether processes of the failed restore survive could not be established: " +
                               string_member(p, "reason").value_or("no reason recorded"));
    case AttemptProcesses::invalid_count:
      return abort_refusal(target, p, "The failed restore process observation has no valid count");
    case AttemptProcesses::invalid_verdict:
      return abort_refusal(target, p, "The failed restore process observation has no valid authority verdict");
    case AttemptProcesses::unprovable:
      return abort_refusal(target, p,
                           std::to_string(*containment::process_count(p)) +
                               " process(es) naming the failed restore's container run outside its cgroups, so this "
                               "host cannot prove they belong to the attempt");
    case AttemptProcesses::needs_reclaim:
      return abort_refusal(target, p,
                           std::to_string(*containment::process_count(p)) +
                               " process(es) of the failed restore are still in its container cgroups. They are "
                               "reported, not ended; retry with reclaim_processes: true");
    default:
      return entry;
  }
}

// Records an uncertain entry with a blocker before the delegate is called, so if the delegate acts
// and nothing further is written, the stored row still says the abort may have happened.
Result<json> abort_failed_restore(const journal::Context& ctx, const RestoreAbort& restore_abort,
                                  const std::string& operation_id, const std::string& authorization_ref,
                                  const Target& target, const Candidate& fresh_candidate, bool reclaim_processes,
                                  const AbortEntry& entry) {
  const json claim_before = member_or_null(fresh_candidate.proofs, "claim");
  const std::uint64_t number = target.number();
  const json entered{
      {"action", "aborted_failed_restore"},
      {"universe_uuid", target.universe_uuid},
      {"authorization_id", target.authorization_id},
      {"class", target.class_name},
      {"class_number", number},
      {"claim_before", claim_before},
      {"reclaim_processes", reclaim_processes},
      {"effect_state", "uncertain"},
      {"verification", "pending"},
      {"verified", false},
      {"verification_blockers",
       json::array({"the delegated abort was entered; its terminal state has not yet been reconciled"})}};
  ZANDREL_TRY(record_effect(ctx.db, operation_id, target, entered));
  return enter_abort(ctx, restore_abort, operation_id, authorization_ref, target, claim_before, reclaim_processes,
                     entry.occupant);
}

// On success the delegate's result is verified and marked committed. On error, verification still
// runs on a substitute built from the error, because the delegate may already have acted.
Result<json> enter_abort(const journal::Context& ctx, const RestoreAbort& restore_abort,
                         const std::string& operation_id, const std::string& authorization_ref, const Target& target,
                         const json& claim_before, bool reclaim_processes, const std::optional<json>& occupant) {
  const std::uint64_t number = target.number();
  auto aborted = restore_abort(ctx, AbortCall{operation_id, target.universe_uuid, target.authorization_id,
                                              authorization_ref, reclaim_processes, occupant});
  if (aborted) {
    json result = verify_abort(ctx, target, number, claim_before, reclaim_processes, *aborted);
    result["effect_state"] = "committed";
    ZANDREL_TRY(record_effect(ctx.db, operation_id, target, result));
    return result;
  }
  const Error& failed = aborted.error();
  const json details = failed.details ? *failed.details : json(nullptr);
  // The claim is checked so the record shows whether this operation closed it despite the error. A
  // failed read is recorded separately instead of being reported as false.
  auto closed = claim_closed_by(ctx.db, target.authorization_id, operation_id);
  const json substitute{{"error", failed.message},
                        {"details", details},
                        {"graph_root", member_or_null(details, "graph_root")},
                        {"claim_closed_by_this_operation", closed ? json(*closed) : json(nullptr)},
                        {"claim_close_observation_error", closed ? json(nullptr) : json(closed.error().message)}};
  json result = verify_abort(ctx, target, number, claim_before, reclaim_processes, substitute);
  result["verification_blockers"].push_back(
      "the delegated abort returned an error after it was allowed to act, so whether it committed an external "
      "effect is unknown: " +
      failed.message);
  // Verified is forced to false even if verification found no blockers, because the error leaves
  // the outcome uncertain.
  result["verified"] = false;
  result["effect_state"] = "uncertain";
  ZANDREL_TRY(record_effect(ctx.db, operation_id, target, result));
  return result;
}

// Checks the outcome independently of what the delegate reported: the claim must be resolved, no
// container may hold the universe name, no authorized processes may remain, and the graph-root
// measurements must add up.
json verify_abort(const journal::Context& ctx, const Target& target, const json& class_number, const json& claim_before,
                  bool reclaim_processes, const json& abort_result) {
  json blockers = json::array();
  json claim_error = nullptr;
  bool unresolved = false;
  // A claim that can still be read means it is still unresolved; a read error is a separate
  // blocker.
  if (auto claim = one_claim(ctx.db, target.authorization_id); !claim) {
    claim_error = claim.error().message;
    blockers.push_back("the restore claim could not be read after the abort, so its terminal state is unknown: " +
                       claim.error().message);
  } else if (*claim) {
    unresolved = true;
    blockers.push_back("the restore claim is still unresolved after the abort");
  }
  const Quiet seen = observe_quietly(ctx.podman, host::container_name(target.universe_uuid));
  if (seen.error)
    blockers.push_back("the universe container could not be observed after the abort, so its absence is unknown: " +
                       *seen.error);
  else if (seen.inspection)
    blockers.push_back("a container is still present under the universe name after the abort");

  json processes = nullptr;
  // Processes are observed again only when the claim recorded a string container ID. Otherwise
  // runtime_processes stays null and no process blocker is added.
  if (const json recorded = member_or_null(claim_before, "container_id"); recorded.is_string()) {
    const json created = member_or_null(claim_before, "created_at");
    const std::int64_t since =
        created.is_number_integer() && created.get<std::int64_t>() > 0 ? created.get<std::int64_t>() : 0;
    processes = containment::runtime_processes(recorded.get<std::string>(), since);
    const auto count = containment::process_count(processes);
    // Surviving processes block only when the report grants authority to reclaim, which means they
    // were found in the claimed container's cgroups.
    if (is_true(processes, "authorizes_reclaim") && count && *count > 0)
      blockers.push_back(std::to_string(*count) +
                         " process(es) of the failed attempt are still in the claimed container's cgroups after the "
                         "abort");
    // Only an explicit known:false blocks here; a report without the field adds no blocker.
    if (member_or_null(processes, "known") == false)
      blockers.push_back("whether processes of the failed attempt survive could not be established: " +
                         string_member(processes, "reason").value_or("no reason recorded"));
  }

  // On a delegate error, this comes from the substitute's copy of the error details.
  const json graph_root = member_or_null(abort_result, "graph_root");
  if (!is_true(graph_root, "known")) {
    blockers.push_back("graph-root recovery could not be verified because its measurement is unknown: " +
                       string_member(graph_root, "reason").value_or("no known graph-root measurement was recorded"));
  } else {
    const auto before = json_u64(member_or_null(graph_root, "available_bytes_before"));
    const auto after = json_u64(member_or_null(graph_root, "available_bytes_after"));
    const json recovered = member_or_null(graph_root, "recovered_bytes");
    // For example, before 1000, recovered 500 and after 1500 pass the check, while after 1400
    // blocks. __int128 holds the sum of two 64-bit values, signed or unsigned, without overflow.
    if (!before || !after || !recovered.is_number_integer())
      blockers.push_back(
          "graph-root recovery could not be verified because before, after, or recovered bytes are missing or "
          "invalid");
    else if (static_cast<__int128>(*after) !=
             static_cast<__int128>(*before) + (recovered.is_number_unsigned()
                                                   ? static_cast<__int128>(recovered.get<std::uint64_t>())
                                                   : static_cast<__int128>(recovered.get<std::int64_t>())))
      blockers.push_back("graph-root recovered bytes do not match the recorded before and after measurements");
  }

  const json reclaim = member_or_null(abort_result, "reclaim");
  const json signalled = member_or_null(reclaim, "signalled");
  // When signalled is not an array, the metrics are computed from an empty list.
  const json metrics = containment::signal_metrics(signalled.is_array() ? signalled : json::array());
  json result{{"action", "aborted_failed_restore"},
              {"universe_uuid", target.universe_uuid},
              {"authorization_id", target.authorization_id},
              {"class", target.class_name},
              {"class_number", class_number},
              {"reclaim_processes", reclaim_processes},
              {"claim_before", claim_before},
              {"delegated_to", "migration_restore_abort"},
              {"result", abort_result},
              {"reclaim_performed", is_true(reclaim, "requested")},
              {"verified", blockers.empty()},
              {"verification_blockers", blockers},
              {"verified_from_outside",
               {{"observed_at", now()},
                {"claim_unresolved", unresolved},
                {"claim_observation_error", claim_error},
                {"universe_container_present", seen.inspection.has_value()},
                {"observation_error", seen.error ? json(*seen.error) : json(nullptr)},
                {"runtime_processes", processes}}}};
  // The signal metrics are copied to the top level, and each one is null when the metrics lack it.
  for (const char* key : {"signal_candidates", "signal_attempts", "signals_delivered", "processes_signalled",
                          "processes_already_gone", "signals_refused"})
    result[key] = member_or_null(metrics, key);
  return result;
}

}  // namespace zandrel::collector
