/*
 * Applies a recorded garbage-collection plan to the named targets, one at a time and in order.
 * apply validates the request and loads the plan, which must be a plan run recorded for this host
 * UUID. For each target it first asks the durable state whether this operation ID already entered
 * an effect there; if so, only the outside verification is repeated. Otherwise it checks the
 * effect bound, the target's presence in the plan and fresh proofs, then collects a reservation or
 * delegates a failed-restore claim to the abort. Run gathers the results and one stop reason, from
 * which the completion and the counters are derived. replay rebuilds a stored result with rechecks
 * and a fresh observation.
 */
#include "ops/collector/apply.h"

#include "common/clock.h"
#include "host/container_state.h"
#include "host/labels.h"
#include "host/podman.h"
#include "ops/collector/plan.h"
#include "store/collection.h"
#include "store/host_uuid.h"
#include "store/reservation.h"

namespace zandrel::collector {
namespace {

// Why the target loop ended early. none means every target was handled. The final completion value
// is chosen from this together with the per-effect verification.
enum class Stop {
  none,
  verification_failed,
  effect_bound_reached,
  reclaim_bound_reached,
  candidate_refused_after_effect
};

// Counters read from each result entry and summed into the top-level result at the end of apply.
constexpr const char* kCounters[] = {"signal_candidates", "signal_attempts", "processes_signalled",
                                     "processes_already_gone", "signals_refused"};

// Per-call state of one apply. Its reference members borrow apply's arguments, so a Run must not
// outlive the call. effects counts applied and recovered entries together and is the figure
// compared with max_effects.
struct Run {
  const journal::Context& ctx;
  const RestoreAbort& restore_abort;
  const std::string& operation_id;
  const std::string& authorization_ref;
  const Limits& limits;
  bool reclaim_processes = false;
  json plan_record;
  std::string host_uuid;

  json results = json::array();
  std::uint64_t effects = 0, applied = 0, recovered = 0, reclaims_reserved = 0;
  Stop stop = Stop::none;
  json stop_record = nullptr;

  // Every caller breaks out of the target loop right after this, so at most one stop record is
  // written per run.
  void stop_at(Stop code, const Target& t, const std::string& reason, const json* blockers = nullptr) {
    stop = code;
    stop_record = json{{"candidate", t.view()}, {"reason", reason}};
    if (blockers) stop_record["verification_blockers"] = *blockers;
  }

  // Appends an applied or recovered entry; false when the run must stop.
  bool add_effect(const Target& t, json entry, bool was_recovered) {
    entry["applied"] = true;
    if (was_recovered) {
      entry["recovered"] = true;
      entry["recovery_note"] =
          "this effect was already committed by this operation ID; it was recovered from the "
          "journal, not repeated";
    }
    // verified and the blockers are read before the entry is moved into results. An unverified
    // effect, whether new or recovered, stops the run with the blockers copied into the stop
    // record.
    const bool verified = is_true(entry, "verified");
    const json blockers = member_or_null(entry, "verification_blockers");
    results.push_back(std::move(entry));
    ++effects;
    ++(was_recovered ? recovered : applied);
    if (verified) return true;
    stop_at(Stop::verification_failed, t,
            was_recovered ? "the recovered effect is not verified from outside; no later candidate was acted on"
                          : "the verification from outside did not hold for the effect that was just applied",
            &blockers);
    return false;
  }

  // Step 8: before any effect the whole apply fails; after one, the target
  // is recorded as refused and the run stops.
  Result<bool> refuse(const Target& t, const Error& refusal) {
    const json details = refusal.details ? *refusal.details : json(nullptr);
    // No effect yet means nothing has changed, so the whole apply fails, carrying the candidate
    // and the refusal details. This never returns true, so each caller's go_on is false and the
    // loop breaks; the code after a refusal runs only when the check passed.
    if (effects == 0)
      return failure("Collection refused: " + refusal.message,
                     json{{"candidate", t.view()}, {"detail", details}, {"applied", results}});
    results.push_back(
        json{{"candidate", t.view()}, {"applied", false}, {"refused", refusal.message}, {"details", details}});
    stop_at(Stop::candidate_refused_after_effect, t, refusal.message);
    return false;
  }
};

// What this operation already did to the target, as far as the durable
// state shows: its effect row, or the history entry or closed claim it
// left. nullopt when it never entered an effect on the target.
struct Entered {
  std::optional<json> row;  // the effect row, when there is one
  json history_proof = nullptr;
};
// An effect row counts as entered when it is committed, uncertain or still pending verification.
// Otherwise a claim counts when this operation closed it, even with no row, and a reservation
// counts when a collection-history entry names this operation, in which case that entry's proof is
// carried along.
Result<std::optional<Entered>> entered_before(const Run& run, const Target& t) {
  ZANDREL_ASSIGN(std::optional<json> row, recorded_effect(run.ctx.db, run.operation_id, t.key()));
  if (row && row->is_object() &&
      (string_member(*row, "effect_state") == "committed" || string_member(*row, "effect_state") == "uncertain" ||
       string_member(*row, "verification") == "pending"))
    return std::optional<Entered>(Entered{row, nullptr});
  if (t.is_claim()) {
    ZANDREL_ASSIGN(bool closed, claim_closed_by(run.ctx.db, t.authorization_id, run.operation_id));
    if (closed) return std::optional<Entered>(Entered{});
    return std::optional<Entered>();
  }
  ZANDREL_ASSIGN(json history, store::collection_history(run.ctx.db, t.universe_uuid));
  for (const json& entry : history)
    if (text_member(entry, "collected_by_operation") == run.operation_id)
      return std::optional<Entered>(Entered{std::nullopt, member_or_null(entry, "proof")});
  return std::optional<Entered>();
}

// Step 7: only the outside verification runs again.
Result<json> recover(Run& run, const Target& t, const Entered& entered) {
  auto plan_candidate = planned(run.plan_record, t);
  const journal::Context& ctx = run.ctx;
  bool keep_uncertain = false;
  json entry;
  if (!t.is_claim()) {
    if (entered.row) {
      const json& row = *entered.row;
      // With a progress row, verification uses the class number, container and source state the
      // row recorded before the effect.
      entry = verify_collection(ctx, t, member_or_null(row, "class_number"), container_before_of(row),
                                member_or_null(row, "collected_from_state"));
    } else {
      // The history entry keeps the proofs taken just before the collection.
      const json proof = entered.history_proof;
      entry = verify_collection(ctx, t, t.number(), member_or_null(member_or_null(proof, "proofs"), "container"),
                                member_or_null(proof, "collected_from_state"));
    }
  } else {
    ZANDREL_ASSIGN(bool closed, claim_closed_by(ctx.db, t.authorization_id, run.operation_id));
    std::optional<json> claim_before;
    if (entered.row)
      claim_before = member_or_null(*entered.row, "claim_before");
    else if (plan_candidate)
      claim_before = member_or_null(member_or_null(*plan_candidate, "proofs"), "claim");
    // Without pre-effect claim facts neither verification nor resumption is possible. The entry is
    // committed but unverified, so add_effect stops the run on it.
    if (!claim_before) {
      entry =
          json{{"action", "aborted_failed_restore"},
               {"universe_uuid", t.universe_uuid},
               {"authorization_id", t.authorization_id},
               {"class", t.class_name},
               {"effect_state", "committed"},
               {"verified", false},
               {"verification_blockers",
                json::array({"the claim was closed by this operation, but the collector progress row and the claim "
                             "facts needed for outside verification are unavailable"})},
               {"note", "recovered from the claim this operation closed; the collector's own progress row was lost"}};
    } else {
      // The row's own reclaim choice wins, so a retry with a different reclaim_processes does not
      // change how an entered abort is judged.
      const bool reclaim = entered.row ? is_true(*entered.row, "reclaim_processes") : run.reclaim_processes;
      json abort_result = entered.row ? member_or_null(*entered.row, "result") : json(nullptr);
      if (closed && abort_result.is_null()) {
        // The abort closed the claim before the row could say so: its answer
        // for a claim this operation closed is rebuilt from the claim (the
        // abort changes nothing more for a closed claim).
        auto rebuilt = run.restore_abort(ctx, AbortCall{run.operation_id, t.universe_uuid, t.authorization_id,
                                                        run.authorization_ref, reclaim, std::nullopt});
        // A failed rebuild is kept as an {"error": message} result, so verification still runs and
        // records why it could not hold.
        abort_result = rebuilt ? *rebuilt : json{{"error", rebuilt.error().message}};
      }
      if (!closed && entered.row && abort_result.is_null()) {
        // The abort was entered but had not closed the claim when the run
        // ended: it is continued under the same operation ID, as its own
        // retry would be, once the claim's proofs hold again. Otherwise the
        // claim would stay open for good behind a terminal apply.
        auto again = fresh(ctx, t, run.host_uuid);
        // A failure of fresh is passed into the same Result as the precheck, so one test covers
        // both. When either fails, the code falls through to verification with the effect left
        // uncertain.
        auto entry = again ? abort_precheck(ctx, t, *again, reclaim) : Result<AbortEntry>(again.error());
        if (entry) {
          ZANDREL_ASSIGN(json resumed, enter_abort(ctx, run.restore_abort, run.operation_id, run.authorization_ref, t,
                                                   *claim_before, reclaim, entry->occupant));
          resumed["resumed"] = true;
          return resumed;
        }
      }
      // A claim that is still open keeps the effect "uncertain". entered_before treats uncertain
      // as entered, so the next retry under this operation ID recovers it again instead of
      // starting a new effect.
      keep_uncertain = !closed;
      entry = verify_abort(ctx, t, t.number(), *claim_before, reclaim, abort_result);
      if (!entered.row) entry["note"] = "the collector progress row was lost";
    }
  }
  entry["effect_state"] = keep_uncertain ? "uncertain" : "committed";
  // The rewritten progress row is what the next retry's entered_before reads.
  ZANDREL_TRY(record_effect(ctx.db, run.operation_id, t, entry));
  return entry;
}

// A missing or non-numeric member adds 0. For example, entries with processes_signalled 2, none
// and 3 sum to 5.
json sum_of(const json& results, const char* key) {
  std::uint64_t total = 0;
  for (const json& r : results) total += json_u64(member_or_null(r, key)).value_or(0);
  return total;
}

// Whether the failed effect may have changed something: then the apply
// must not finish as if the target were merely refused.
Result<bool> effect_may_be_committed(const Run& run, const Target& t) {
  // Uses the same durable test as recovery, so any effect that a retry would recover is treated as
  // possibly committed.
  ZANDREL_ASSIGN(std::optional<Entered> entered, entered_before(run, t));
  return entered.has_value();
}

}  // namespace

Result<json> apply(const journal::Context& ctx, const RestoreAbort& restore_abort, const std::string& operation_id,
                   const std::string& authorization_ref, const Limits& limits, const json& request,
                   const std::vector<Target>& targets) {
  ZANDREL_ASSIGN(std::string host_uuid, store::host_uuid(ctx.db));
  const std::string plan_operation_id = text_member(request, "plan_operation_id");
  if (plan_operation_id.empty()) return error("Missing plan_operation_id");
  Run run{ctx, restore_abort, operation_id, authorization_ref, limits, false, nullptr, host_uuid};
  // An absent or null reclaim_processes means false; any other non-boolean value is rejected.
  if (const json* reclaim = member(request, "reclaim_processes"); reclaim && !reclaim->is_null()) {
    if (!reclaim->is_boolean()) return error("reclaim_processes must be true or false");
    run.reclaim_processes = reclaim->get<bool>();
  }
  // For example, reclaim_processes true with max_runtime_reclaims 0 fails here, before the plan is
  // even read.
  if (run.reclaim_processes && limits.max_runtime_reclaims == 0)
    return failure(
        "reclaim_processes: true needs an explicit max_runtime_reclaims of at least 1 for this run; nothing was "
        "collected",
        json{{"limits", limits.view()}});

  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(ctx.db,
                                                   "SELECT mode,record FROM garbage_collection_runs WHERE "
                                                   "operation_id=?1"));
  stmt.bind(1, plan_operation_id);
  ZANDREL_ASSIGN(bool found, stmt.step());
  if (!found)
    return error("No garbage collection run " + plan_operation_id +
                 " is recorded on this host; an apply names the plan it applies");
  ZANDREL_ASSIGN(std::string mode, stmt.text(0));
  if (mode != "plan") return error("Run " + plan_operation_id + " was recorded in " + mode + " mode, not as a plan");
  ZANDREL_ASSIGN(std::string record_text, stmt.text(1));
  ZANDREL_ASSIGN(run.plan_record, parse_json(record_text));
  if (text_member(run.plan_record, "host_uuid") != host_uuid)
    return failure("The named plan was recorded for another host UUID; nothing was collected",
                   json{{"plan_operation_id", plan_operation_id}});
  // Starts from the reclaim reservations this operation ID already holds, so a retry reports those
  // made by earlier attempts.
  ZANDREL_ASSIGN(run.reclaims_reserved, reclaim_reservations(ctx.db, operation_id));

  for (const Target& t : targets) {
    ZANDREL_ASSIGN(std::optional<Entered> entered, entered_before(run, t));
    // Recovery comes before the bound check, so recovered targets are never cut off by it, yet
    // they still count. With max_effects 2 and three recovered targets, all three are recovered. A
    // fourth target that is new then meets the bound.
    if (entered) {
      ZANDREL_ASSIGN(json entry, recover(run, t, *entered));
      if (!run.add_effect(t, std::move(entry), true)) break;
      continue;
    }
    if (run.effects >= limits.max_effects) {
      run.stop_at(Stop::effect_bound_reached, t,
                  "the maximum of " + std::to_string(limits.max_effects) +
                      " effect(s) for this run was reached; the remaining candidates were not acted on");
      break;
    }
    if (auto p = planned(run.plan_record, t); !p) {
      ZANDREL_ASSIGN(bool go_on, run.refuse(t, p.error()));
      if (!go_on) break;
    }
    // The proofs are taken again now rather than trusted from the plan. A plain error is wrapped
    // as a failure naming the target, while a failure is kept as it is.
    auto candidate = fresh(ctx, t, host_uuid);
    if (!candidate) {
      const Error refusal =
          candidate.error().is_failure()
              ? candidate.error()
              : failure("The proofs for " + t.key() + " could not be established: " + candidate.error().message +
                            "; nothing was collected for it",
                        json{{"candidate", t.view()}});
      ZANDREL_ASSIGN(bool go_on, run.refuse(t, refusal));
      if (!go_on) break;
    }

    Result<json> effect = error("no effect");
    if (t.is_claim()) {
      auto entry = abort_precheck(ctx, t, *candidate, run.reclaim_processes);
      if (!entry) {
        ZANDREL_ASSIGN(bool go_on, run.refuse(t, entry.error()));
        if (!go_on) break;
      }
      // The allowance is spent only on an abort that is about to be entered.
      if (run.reclaim_processes) {
        ZANDREL_ASSIGN(auto reserved, reserve_reclaim(ctx.db, operation_id, t.key(), limits.max_runtime_reclaims));
        if (!reserved) {
          run.stop_at(Stop::reclaim_bound_reached, t,
                      "the run's allowance of " + std::to_string(limits.max_runtime_reclaims) +
                          " runtime reclaim(s) is spent; this candidate was not acted on, because every delegated "
                          "abort authorized to signal consumes a durable attempt reservation before it is called");
          break;
        }
        run.reclaims_reserved = *reserved;
      }
      effect = abort_failed_restore(ctx, restore_abort, operation_id, authorization_ref, t, *candidate,
                                    run.reclaim_processes, *entry);
    } else {
      effect = collect_reservation(ctx, operation_id, authorization_ref, t, *candidate);
    }
    if (!effect) {
      // If the durable state shows the effect was entered, the apply fails outright rather than
      // recording a refusal. A retry then finds it through entered_before and verifies it.
      ZANDREL_ASSIGN(bool committed, effect_may_be_committed(run, t));
      if (committed)
        return error("The effect on " + t.key() +
                     " may already be committed, but it could not be completed: " + effect.error().message +
                     "; no later candidate was acted on, and a retry under the same operation ID recovers and "
                     "verifies it");
      ZANDREL_ASSIGN(bool go_on, run.refuse(t, effect.error()));
      if (!go_on) break;
    }
    json entry = std::move(*effect);
    // The proofs checked immediately before the effect are kept with its result.
    entry["proofs_repeated_before_the_effect"] = candidate->proofs;
    if (!run.add_effect(t, std::move(entry), false)) break;
  }

  bool all_verified = true;
  json unverified = json::array();
  std::uint64_t reclaims_performed = 0;
  for (const json& r : run.results) {
    if (is_true(r, "reclaim_performed")) ++reclaims_performed;
    // Refused entries carry applied false and are skipped, so only applied or recovered effects
    // can make the run unverified.
    if (!is_true(r, "applied") || is_true(r, "verified")) continue;
    all_verified = false;
    unverified.push_back(json{
        {"candidate", {{"class", member_or_null(r, "class")}, {"universe_uuid", member_or_null(r, "universe_uuid")}}},
        {"verification_blockers", member_or_null(r, "verification_blockers")},
        {"recovered", member_or_null(r, "recovered")}});
  }
  // unverified outranks every stop reason. For example, a run that hit its effect bound with all
  // effects verified is bounded, while the same run with one unverified recovery is unverified.
  const char* completion = "complete";
  if (!all_verified || run.stop == Stop::verification_failed)
    completion = "unverified";
  else if (run.stop == Stop::effect_bound_reached || run.stop == Stop::reclaim_bound_reached)
    completion = "bounded";
  else if (run.stop == Stop::candidate_refused_after_effect)
    completion = "partial";

  json result{{"host_uuid", host_uuid},
              {"plan_operation_id", plan_operation_id},
              {"limits", limits.view()},
              {"reclaim_processes", run.reclaim_processes},
              {"candidates_named", targets.size()},
              {"effects_applied", run.applied},
              {"effects_recovered", run.recovered},
              {"runtime_reclaims_reserved", run.reclaims_reserved},
              {"runtime_reclaims_performed", reclaims_performed},
              {"runtime_reclaims", reclaims_performed},
              {"completion", completion},
              {"verified", all_verified},
              {"unverified_effects", unverified},
              {"stopped_before_the_rest", run.stop_record},
              {"results", run.results}};
  for (const char* key : kCounters) result[key] = sum_of(run.results, key);
  // signals_delivered repeats the processes_signalled sum under a second name.
  result["signals_delivered"] = result["processes_signalled"];
  return result;
}

// Returns a stored apply result again without repeating any effect. Each applied entry is
// rechecked from outside, and the stored candidates are observed afresh.
Result<json> replay(const journal::Context& ctx, const std::string& operation_id,
                    const std::optional<std::string>& stored_result) {
  if (!stored_result) return error("Missing persisted result");
  ZANDREL_ASSIGN(json stored, parse_json(*stored_result));
  // An aggregate without GROUP BY returns one row even when nothing matches; MAX is then NULL, so
  // persisted_at stays null.
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(
                                ctx.db,
                                "SELECT MAX(finished_at) FROM operation_attempts WHERE operation_id=?1 AND "
                                "outcome IN ('verified','partially_applied','completed_with_unverified_effects')"));
  stmt.bind(1, operation_id);
  ZANDREL_ASSIGN(bool row, stmt.step());
  json persisted_at = nullptr;
  if (row) {
    ZANDREL_ASSIGN(auto at, stmt.optional_integer(0));
    if (at) persisted_at = *at;
  }

  json rechecked = json::array();
  if (const json* results = member(stored, "results"); results && results->is_array())
    for (const json& r : *results) {
      // Entries that lack a universe UUID, a class or claim facts get an explanatory string
      // instead of a verification. results therefore mixes strings and objects, and
      // effects_rechecked counts both.
      if (!is_true(r, "applied")) continue;
      const std::string u = text_member(r, "universe_uuid"), cls = text_member(r, "class");
      if (u.empty()) {
        rechecked.push_back("the persisted effect has no universe UUID, so it cannot be reconciled");
        continue;
      }
      if (cls.empty()) {
        rechecked.push_back("the persisted effect has no collection class, so it cannot be reconciled");
        continue;
      }
      const Target t{cls, u, text_member(r, "authorization_id")};
      if (t.is_claim()) {
        const json* before = member(r, "claim_before");
        if (!before) {
          rechecked.push_back(
              "the persisted failed-restore effect has no pre-effect claim facts, so it cannot be "
              "reconciled");
          continue;
        }
        rechecked.push_back(verify_abort(ctx, t, member_or_null(r, "class_number"), *before,
                                         is_true(r, "reclaim_processes"), member_or_null(r, "result")));
      } else {
        rechecked.push_back(verify_collection(ctx, t, member_or_null(r, "class_number"), container_before_of(r),
                                              member_or_null(r, "collected_from_state")));
      }
    }

  // For each stored candidate, the reservation, tombstone and container are read now. A failure of
  // any one of them is recorded under its own *_error member instead of failing the replay.
  json current = json::array();
  if (const json* candidates = member(stored, "candidates"); candidates && candidates->is_array())
    for (const json& c : *candidates) {
      const std::string u = text_member(c, "universe_uuid");
      json entry{{"universe_uuid", u}};
      if (auto r = store::reservation(ctx.db, u); !r)
        entry["reservation_error"] = r.error().message;
      else
        entry["reservation"] = *r ? (*r)->view() : json(nullptr);
      if (auto t = store::tombstone(ctx.db, u); !t)
        entry["tombstone_error"] = t.error().message;
      else
        entry["tombstone"] = *t ? **t : json(nullptr);
      // The container is looked up by the name derived from the universe UUID. managed_label is
      // true only when a container is present and labelled for this universe.
      const Quiet seen = observe_quietly(ctx.podman, host::container_name(u));
      if (seen.error)
        entry["container_observation_error"] = *seen.error;
      else
        entry["container"] = json{{"present", seen.inspection.has_value()},
                                  {"observed", seen.inspection ? host::state_view(*seen.inspection) : json(nullptr)},
                                  {"managed_label", seen.inspection && host::labelled_for(*seen.inspection, u)}};
      current.push_back(std::move(entry));
    }

  const std::size_t count = rechecked.size();
  return json{
      {"replayed", true},
      {"historical", true},
      {"notice",
       "original_result is the terminal record persisted by this collection attempt, including any partial or "
       "unverified outcome; current is a fresh observation. A replayed collection repeats no effect."},
      {"persisted_at", persisted_at},
      {"verified_at", text_member(stored, "status") == "verified" ? persisted_at : json(nullptr)},
      {"original_result", stored},
      {"reconciliation",
       {{"effects_rechecked", count},
        {"results", rechecked},
        {"note", "reconciliation repeats observations only; it never repeats a collection or delegated abort"}}},
      {"current", {{"observed_at", now()}, {"candidates", current}}}};
}

}  // namespace zandrel::collector
