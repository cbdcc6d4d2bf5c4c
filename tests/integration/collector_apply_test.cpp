// garbage_collect_apply on simulated hosts: each effect performed and
// verified from outside, the stop at the first fact that changed since the
// plan, the bounds, the tombstone's refusals and the replay.

#include "collector_support.h"

namespace zandrel::integration {
namespace {

// Adds helpers over CollectorHosts that change a host behind the daemon's back or read its tables
// directly, so each check rests on the store and Podman rather than on the daemon's own reply.
class CollectorApply : public CollectorHosts {
 protected:
  // A container of this universe's name made outside the daemon.
  void reappears(const std::string& u) {
    // The container is created with Podman inside the host, not through a daemon request, so the
    // journal knows nothing of it; it takes the universe's container name, which is the fact that
    // changes after a plan.
    Host::Run made = source_->run_in_host({"/usr/bin/podman", "create", "--name", name_of(u), "sha256:" + image_});
    // ASSERT_EQ in a void helper only returns from the helper; the calling test goes on unless it
    // checks for a fatal failure itself.
    ASSERT_EQ(made.code, 0) << made.err;
  }
  // Returns the state column as text; the tests below expect "collected" once a collection has
  // taken the reservation and "checkpointed" while it is untouched.
  std::string reservation_state(const std::string& u) {
    return sql_text(*source_, "SELECT state FROM migration_reservations WHERE universe_uuid='" + u + "'");
  }
  // The count comes back as text, so callers compare it with strings such as "0", or with a
  // reading taken earlier to show that an apply wrote no effect row.
  std::string effect_rows(Host& host) { return sql_text(host, "SELECT COUNT(*) FROM garbage_collection_effects"); }
};

// One universe per reservation class: `ended` keeps its container with every authorization not
// restored (class 1), and `gone` has lost its container (class 2); a single apply collects both.
TEST_F(CollectorApply, CollectsBothReservationClassesAndVerifiesThemFromOutside) {
  const std::string ended = universe(11), gone = universe(12);
  not_restored(ended);
  container_gone(gone);
  // A snapshot of the simulated container taken before the apply; its id and status are compared
  // afterwards to show the collection left the container as it was.
  const json before = source_->sim().container(name_of(ended)).value();
  ok(*source_, plan_request("plan-a"));
  // Each target names the class its universe was planned under. max_effects 2 lets both be acted
  // on, while apply-b1 in TheRunHonoursItsOwnBounds shows that a run without it stops after one
  // effect.
  const json applied =
      ok(*source_, apply_request("apply-a", "plan-a",
                                 {reservation_target("terminal_reservation_all_authorizations_not_restored", ended),
                                  reservation_target("terminal_reservation_container_absent", gone)},
                                 {{"max_effects", 2}}));
  EXPECT_EQ(applied["status"], "verified");
  EXPECT_EQ(applied["completion"], "complete");
  EXPECT_EQ(applied["effects_applied"], 2);
  ASSERT_EQ(applied["results"].size(), 2u);
  // Every result must show a committed effect, a tombstone written by this collection, and the
  // daemon's own outside checks that the container was unchanged and that a create of the UUID is
  // refused.
  for (const json& r : applied["results"]) {
    SCOPED_TRACE(r["universe_uuid"].get<std::string>());
    EXPECT_EQ(r["verified"], true) << r["verification_blockers"].dump();
    EXPECT_EQ(r["applied"], true);
    EXPECT_EQ(r["effect_state"], "committed");
    EXPECT_EQ(r["tombstone_written_by_this_collection"], true);
    EXPECT_EQ(r["verified_from_outside"]["container_unchanged_by_the_collection"], true);
    EXPECT_EQ(r["verified_from_outside"]["create_of_this_universe_uuid_refused"], true);
  }
  // Results follow the order of the targets: index 0 is the class 1 universe, whose container was
  // present, and index 1 is the class 2 universe, which had none.
  EXPECT_EQ(applied["results"][0]["container_before"]["present"], true);
  EXPECT_EQ(applied["results"][1]["container_before"]["present"], false);

  // From outside: the decision recorded, the tombstone, nothing started or removed.
  EXPECT_EQ(reservation_state(ended), "collected");
  EXPECT_EQ(reservation_state(gone), "collected");
  // SQLite's || joins the two columns, so "1/2" means container_absent_at_collection is 1 and
  // class_number is 2 for the universe with no container.
  EXPECT_EQ(sql_text(*source_,
                     "SELECT container_absent_at_collection||'/'||class_number FROM "
                     "migration_universe_tombstones WHERE universe_uuid='" +
                         gone + "'"),
            "1/2");
  // The proof column holds a JSON document that names the collector version and the apply
  // operation that did the collecting.
  const json proof = json::parse(sql_text(*source_,
                                          "SELECT proof FROM migration_universe_tombstones WHERE "
                                          "universe_uuid='" +
                                              ended + "'"));
  EXPECT_EQ(proof["collector_version"], "zandrel-collector/1");
  EXPECT_EQ(proof["collected_by_operation"], "apply-a");
  // Class 1 collection leaves the recorded container in place, so both its id and its status match
  // the snapshot taken before the apply.
  EXPECT_EQ(source_->sim().container(name_of(ended)).value()["id"], before["id"]);
  EXPECT_EQ(source_->sim().container(name_of(ended)).value()["status"], before["status"]);
  EXPECT_EQ(source_->sim().container(name_of(gone)), std::nullopt);

  // The universe UUIDs are refused by create and clone for good.
  for (const std::string& u : {ended, gone}) {
    // Each create gets a distinct operation ID from the UUID's tail, from character 32 on. The
    // error is matched by substring because only that phrase is checked.
    json create = refused(*source_, create_request("re-create-" + u.substr(32), u, "sha256:" + image_));
    EXPECT_NE(create.value("error", "").find("was collected on this host"), std::string::npos) << create.dump();
  }
  // A clone that names both collected UUIDs is refused with the same phrase. The start that
  // follows shows that class 1 collection leaves the container for its owner to run.
  json clone = refused(*source_, clone_request("re-clone", gone, ended));
  EXPECT_NE(clone.value("error", "").find("was collected on this host"), std::string::npos) << clone.dump();
  // The recorded container of class 1 is the owner's to operate again.
  ok(*source_, start_request("start-again", ended, 0));

  // A replay repeats observations only.
  const json replayed =
      ok(*source_, apply_request("apply-a", "plan-a",
                                 {reservation_target("terminal_reservation_all_authorizations_not_restored", ended),
                                  reservation_target("terminal_reservation_container_absent", gone)},
                                 {{"max_effects", 2}}));
  // Sending the same operation ID and request again is a replay: the first terminal record comes
  // back unchanged as original_result, and both effects are rechecked rather than performed again.
  EXPECT_EQ(replayed["replayed"], true);
  EXPECT_EQ(replayed["original_result"], applied);
  EXPECT_EQ(replayed["reconciliation"]["effects_rechecked"], 2);
  // The class 2 effect still holds; the class 1 container now runs, which
  // the reconciliation reports instead of hiding.
  EXPECT_EQ(replayed["reconciliation"]["results"][1]["verified"], true);
  // Index 0 is the class 1 universe whose container was just started, so the reconciliation
  // reports that container as present instead of claiming nothing changed.
  EXPECT_EQ(replayed["reconciliation"]["results"][0]["verified_from_outside"]["container_before"]["present"], true);
  // A single attempt row for apply-a shows that the replay did not open a new attempt.
  EXPECT_EQ(sql_text(*source_, "SELECT COUNT(*) FROM operation_attempts WHERE operation_id='apply-a'"), "1");
}

// Class 3 on the destination. A universe is handed over and its restore fails, leaving a
// container. The apply delegates to migration_restore_abort, which removes that leftover and
// closes the claim.
TEST_F(CollectorApply, AFailedRestoreClaimIsClosedByTheRestoreAbort) {
  const std::string u = universe(13);
  const std::string id = handed_over(u);
  failed_restore(u, id, "rst-13", "fail");
  // The id of the container left by the failed restore; the delegated abort must report removing
  // exactly this one.
  const std::string leftover = restored_id(u);
  ASSERT_FALSE(leftover.empty());
  ok(*destination_, plan_request("plan-c"));
  const json applied = ok(*destination_, apply_request("apply-c", "plan-c", json::array({claim_target(u, id)})));
  EXPECT_EQ(applied["status"], "verified");
  const json& r = applied["results"][0];
  EXPECT_EQ(r["verified"], true) << r["verification_blockers"].dump();
  EXPECT_EQ(r["delegated_to"], "migration_restore_abort");
  EXPECT_EQ(r["result"]["action"], "removed_restore_leftover");
  EXPECT_EQ(r["result"]["removed_container_id"], leftover);
  EXPECT_EQ(destination_->sim().container(name_of(u)), std::nullopt);
  // The claim's detail column is JSON. It names the operation that closed the claim, here the
  // apply rather than a direct abort.
  const json detail = json::parse(sql_text(*destination_,
                                           "SELECT detail FROM migration_restore_claims WHERE "
                                           "authorization_id='" +
                                               id + "'"));
  EXPECT_EQ(detail["closed_by_operation"], "apply-c");
  // The published outcome reads not_restored. That outcome is what lets the source complete and
  // put its reservation back to checkpointed.
  EXPECT_EQ(outcome_document(id)["result"], "not_restored");
  // The source takes its universe back from that outcome.
  EXPECT_EQ(completed_on_source(u, id, "cmp-13")["reservation"]["state"], "checkpointed");
}

// All three universes lose their containers before the plan, so the plan sees each of them as
// container absent. Each part of the test then changes a fact after the plan.
TEST_F(CollectorApply, AFactChangedSinceThePlanStopsAtThatCandidate) {
  const std::string first = universe(21), back = universe(22), twice = universe(23);
  container_gone(first);
  container_gone(back);
  container_gone(twice);
  ok(*source_, plan_request("plan-f"));
  const json absent_class = "terminal_reservation_container_absent";

  // Collected once; the same plan applied again meets the settled reservation.
  ok(*source_, apply_request("apply-f1", "plan-f",
                             json::array({reservation_target("terminal_reservation_container_absent", twice)})));
  // Applying the same plan again under a new operation ID repeats the proofs just before the
  // effect. The reservation is already collected, so the apply is refused and the history keeps
  // one row.
  json again = refused(
      *source_, apply_request("apply-f2", "plan-f",
                              json::array({reservation_target("terminal_reservation_container_absent", twice)})));
  EXPECT_EQ(again["error"],
            "Collection refused: The proofs repeated immediately before the effect no longer hold for " + twice +
                ": the reservation is in state collected: it is already settled");
  EXPECT_EQ(sql_text(*source_, "SELECT COUNT(*) FROM migration_collection_history"), "1");

  // A container under the universe name since the plan: the first target is
  // collected, the second refused with nothing done to it.
  reappears(back);
  const json partial = ok(*source_, apply_request("apply-f3", "plan-f",
                                                  {reservation_target("terminal_reservation_container_absent", first),
                                                   reservation_target("terminal_reservation_container_absent", back)},
                                                  {{"max_effects", 2}}));
  // With two targets, `first` is collected before `back` fails its fresh proofs. The apply then
  // reports partial completion, names `back` as where it stopped, and leaves `back` checkpointed.
  EXPECT_EQ(partial["status"], "partially_applied");
  EXPECT_EQ(partial["completion"], "partial");
  EXPECT_EQ(partial["results"][1]["applied"], false);
  EXPECT_EQ(partial["results"][1]["refused"], "The fresh proofs classify " + back +
                                                  " as None, not as terminal_reservation_container_absent; nothing was "
                                                  "collected");
  EXPECT_EQ(partial["stopped_before_the_rest"]["candidate"]["universe_uuid"], back);
  EXPECT_EQ(reservation_state(first), "collected");
  EXPECT_EQ(reservation_state(back), "checkpointed");

  // Alone, the changed target fails the whole apply and writes no effect.
  const std::string rows = effect_rows(*source_);
  // When the changed universe is the only target, nothing is collected before it, so the whole
  // apply fails. The effect count read just before stays the same and the operation is recorded as
  // failed.
  json refusal = refused(
      *source_, apply_request("apply-f4", "plan-f",
                              json::array({reservation_target("terminal_reservation_container_absent", back)})));
  EXPECT_EQ(refusal["error"], "Collection refused: The fresh proofs classify " + back +
                                  " as None, not as terminal_reservation_container_absent; nothing was collected");
  EXPECT_EQ(effect_rows(*source_), rows);
  EXPECT_EQ(sql_text(*source_, "SELECT status FROM operations WHERE id='apply-f4'"), "failed");
}

// The plan is made while the claim is unresolved, and an operator abort then closes it. The apply
// finds no unresolved claim, refuses, and writes no effect.
TEST_F(CollectorApply, AClaimResolvedSinceThePlanIsNeverCollected) {
  const std::string u = universe(24);
  const std::string id = handed_over(u);
  failed_restore(u, id, "rst-24", "fail");
  ok(*destination_, plan_request("plan-r"));
  ok(*destination_, abort_request(u, id, "operator-abort", false));
  json refusal = refused(*destination_, apply_request("apply-r", "plan-r", json::array({claim_target(u, id)})));
  EXPECT_EQ(refusal["error"], "Collection refused: No unresolved restore claim " + id +
                                  " is recorded on this host; a verified or closed claim is never collected");
  EXPECT_EQ(effect_rows(*destination_), "0");
}

TEST_F(CollectorApply, TheRunHonoursItsOwnBounds) {
  const std::string a = universe(31), b = universe(32);
  container_gone(a);
  container_gone(b);
  ok(*source_, plan_request("plan-b"));
  const json both = {reservation_target("terminal_reservation_container_absent", a),
                     reservation_target("terminal_reservation_container_absent", b)};

  // max_effects 0 is accepted rather than refused. The status stays verified, completion is
  // bounded with the reason given, and no reservation changes.
  const json none = ok(*source_, apply_request("apply-b0", "plan-b", both, {{"max_effects", 0}}));
  EXPECT_EQ(none["status"], "verified");
  EXPECT_EQ(none["completion"], "bounded");
  EXPECT_EQ(none["stopped_before_the_rest"]["reason"],
            "the maximum of 0 effect(s) for this run was reached; the remaining candidates were not acted on");
  EXPECT_EQ(reservation_state(a), "checkpointed");

  // With no max_effects, this run applies one effect: `a` is collected, then it stops before `b`,
  // which stays checkpointed.
  const json one = ok(*source_, apply_request("apply-b1", "plan-b", both));
  EXPECT_EQ(one["effects_applied"], 1);
  EXPECT_EQ(one["completion"], "bounded");
  EXPECT_EQ(one["stopped_before_the_rest"]["candidate"]["universe_uuid"], b);
  EXPECT_EQ(reservation_state(a), "collected");
  EXPECT_EQ(reservation_state(b), "checkpointed");

  // The apply's own fields are checked once its attempt is journaled.
  const struct {
    const char* op;
    json extra;
    std::string plan;
    std::string message;
  } cases[] = {
      {"apply-e1",
       {{"reclaim_processes", true}},
       "plan-b",
       "reclaim_processes: true needs an explicit max_runtime_reclaims of at least 1 for this run; nothing was "
       "collected"},
      {"apply-e2", {{"reclaim_processes", "yes"}}, "plan-b", "reclaim_processes must be true or false"},
      {"apply-e3", json::object(), "apply-b1", "Run apply-b1 was recorded in apply mode, not as a plan"},
      {"apply-e4", json::object(), "plan-none",
       "No garbage collection run plan-none is recorded on this host; an apply names the plan it applies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(refused(*source_, apply_request(c.op, c.plan, both, c.extra))["error"], c.message);
    EXPECT_EQ(sql_text(*source_, std::string("SELECT status FROM operations WHERE id='") + c.op + "'"), "failed");
  }
}

TEST_F(CollectorApply, EveryReclaimSpendsTheRunsAllowanceBeforeTheAbortMaySignal) {
  const std::string u1 = universe(41), u2 = universe(42);
  const std::string id1 = handed_over(u1), id2 = handed_over(u2);
  failed_restore(u1, id1, "rst-41", "fail_leaving_processes");
  failed_restore(u2, id2, "rst-42", "fail_leaving_processes");
  const json plan = ok(*destination_, plan_request("plan-p"));
  for (const std::string& id : {id1, id2}) {
    // candidate() finds the plan's entry for an authorization id; a null result means the plan did
    // not list it.
    const json* c = candidate(plan, id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ((*c)["collectable"], true) << (*c)["blockers"].dump();
    EXPECT_EQ((*c)["proposed_effect"]["requires_reclaim_processes"], true);
  }
  const json targets = {claim_target(u1, id1), claim_target(u2, id2)};

  // Without reclaim_processes the survivors are reported, not ended.
  json refusal = refused(*destination_, apply_request("apply-p0", "plan-p", targets));
  // Without reclaim_processes, the surviving processes refuse the apply before
  // migration_restore_abort is entered, so the destination has no effect rows.
  EXPECT_NE(
      refusal.value("error", "")
          .find("process(es) of the failed restore are still in its container cgroups. They are reported, not ended; "
                "retry with reclaim_processes: true; nothing was collected and migration_restore_abort was not "
                "entered"),
      std::string::npos)
      << refusal.dump();
  EXPECT_EQ(effect_rows(*destination_), "0");

  // max_effects 2 would allow both targets, but max_runtime_reclaims 1 allows only one abort that
  // may signal. The first candidate reserves and spends that allowance, and the second is stopped
  // before its abort because the reservation must be taken before the call.
  const json run =
      ok(*destination_, apply_request("apply-p1", "plan-p", targets,
                                      {{"reclaim_processes", true}, {"max_runtime_reclaims", 1}, {"max_effects", 2}}));
  EXPECT_EQ(run["effects_applied"], 1);
  EXPECT_EQ(run["runtime_reclaims_reserved"], 1);
  EXPECT_EQ(run["runtime_reclaims_performed"], 1);
  EXPECT_GT(run["processes_signalled"].get<int>(), 0);
  EXPECT_EQ(run["results"][0]["verified"], true) << run["results"][0]["verification_blockers"].dump();
  EXPECT_EQ(run["completion"], "bounded");
  EXPECT_EQ(run["stopped_before_the_rest"]["reason"],
            "the run's allowance of 1 runtime reclaim(s) is spent; this candidate was not acted on, because every "
            "delegated abort authorized to signal consumes a durable attempt reservation before it is called");
  // u2's leftover container remains and only one reclaim attempt row exists, so the stopped
  // candidate was not touched.
  EXPECT_NE(destination_->sim().container(name_of(u2)), std::nullopt);
  EXPECT_EQ(sql_text(*destination_, "SELECT COUNT(*) FROM garbage_collection_reclaim_attempts"), "1");
}

}  // namespace
}  // namespace zandrel::integration

namespace zandrel::integration {
namespace {

// An error after an effect was committed fails the whole apply (it is not
// taken for a refusal of that candidate), and a retry under the same
// operation ID recovers and verifies the effect, which happened once.
TEST_F(CollectorApply, AnErrorAfterACommittedEffectFailsTheApplyAndItsRetryRecoversIt) {
  const std::string gone = universe(31);
  container_gone(gone);
  ok(*source_, plan_request("plan-f"));
  // The write that records the verified effect fails; the committed one
  // (verification pending) goes through.
  sql(*source_,
      "CREATE TRIGGER fail_verified_effect BEFORE INSERT ON garbage_collection_effects "
      "WHEN instr(NEW.result, '\"verification\":\"pending\"') = 0 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // The trigger above lets an effects insert through only when its result carries verification
  // pending; any other insert aborts with "disk full". The effect commits, but its verified record
  // cannot be written.
  const json request = apply_request("apply-f", "plan-f",
                                     json::array({reservation_target("terminal_reservation_container_absent", gone)}));
  // The apply fails outright rather than counting this as a refused candidate. Its error says the
  // effect may already be committed and carries the SQLite message, and the reservation is already
  // collected.
  const json failed = refused(*source_, request);
  EXPECT_NE(failed.value("error", "").find("may already be committed"), std::string::npos) << failed.dump();
  EXPECT_NE(failed.value("error", "").find("disk full"), std::string::npos) << failed.dump();
  EXPECT_EQ(sql_text(*source_, "SELECT status FROM operations WHERE id='apply-f'"), "failed");
  EXPECT_EQ(sql_text(*source_, "SELECT state FROM migration_reservations WHERE universe_uuid='" + gone + "'"),
            "collected");

  // The trigger is dropped, then the identical request is sent under the same operation ID; the
  // retry finds the committed effect and verifies it.
  sql(*source_, "DROP TRIGGER fail_verified_effect");
  const json recovered = ok(*source_, request);
  EXPECT_EQ(recovered["status"], "verified");
  ASSERT_EQ(recovered["results"].size(), 1u);
  EXPECT_EQ(recovered["results"][0]["verified"], true) << recovered.dump();
  // Exactly one tombstone and one history row show that the retry verified the existing effect and
  // did not collect a second time.
  EXPECT_EQ(sql_text(*source_, "SELECT COUNT(*) FROM migration_universe_tombstones WHERE universe_uuid='" + gone + "'"),
            "1");
  EXPECT_EQ(sql_text(*source_, "SELECT COUNT(*) FROM migration_collection_history WHERE universe_uuid='" + gone + "'"),
            "1");
}

}  // namespace
}  // namespace zandrel::integration
