// The collection plan on simulated hosts: every class and the blockers that
// keep a candidate, the bounds of the examination, and the run record that
// stays as it was written.

#include "collector_support.h"

namespace zandrel::integration {
namespace {

using CollectorPlan = CollectorHosts;

// Builds one candidate for each situation on the source, plans once, and checks every candidate
// against a table. It then checks a destination claim, a changed fact, the replay of a plan and
// the read-only nature of planning.
TEST_F(CollectorPlan, ListsEveryClassWithItsProofsBlockersAndProposedEffect) {
  // ended becomes class 1, gone class 2, kept stays checkpointed with its container present, open
  // is handed over with its authorization still issued, renamed loses its container to a rename,
  // and failed gets a failed restore on the destination.
  const std::string ended = universe(1), gone = universe(2), kept = universe(3), open = universe(4),
                    renamed = universe(5), failed = universe(6);
  // Hands over, declines the handoff on the destination, then completes the transfer on the source
  // as not restored. The authorization ID is returned.
  const std::string ended_id = not_restored(ended);
  container_gone(gone);
  checkpointed(kept);
  const std::string open_id = handed_over(open);
  container_gone(renamed);
  // The removed container comes back under another name.
  checkpointed(universe(7));
  // The container ID of universe(7), whose container still exists.
  const std::string renamed_cid = source_->sim().container(name_of(universe(7))).value()["id"];
  // Repoints renamed's reservation at that ID. After the rename below, the reserved ID exists, but
  // nothing carries renamed's container name.
  sql(*source_,
      "UPDATE migration_reservations SET container_id='" + renamed_cid + "' WHERE universe_uuid='" + renamed + "'");
  // Renames through the simulator's control path. The new name is passed as a JSON string literal.
  ASSERT_EQ(
      source_
          ->run_in_host({"/usr/bin/podman", "--sim-control", "sim-set", name_of(universe(7)), "name", "\"elsewhere\""})
          .code,
      0);
  const std::string failed_id = handed_over(failed);
  failed_restore(failed, failed_id, "rst-f", "fail");

  // Calls made before planning are skipped, so the read-only check at the end looks only at what
  // the plans asked of Podman.
  const std::size_t podman_calls = source_->sim().calls("podman").size();
  const json plan = ok(*source_, plan_request("plan-1"));
  EXPECT_EQ(plan["status"], "verified");
  EXPECT_EQ(plan["mode"], "plan");
  EXPECT_EQ(plan["collector_version"], "zandrel-collector/1");
  EXPECT_EQ(plan["host_uuid"], source_uuid_);
  // Seven open reservations: the six named universes plus universe(7).
  EXPECT_EQ(plan["limits"]["reservations_open"], 7);
  EXPECT_EQ(plan["limits"]["truncated"], false);

  // class_name is json so that null can stand for "no class".
  struct Expected {
    std::string key;
    json class_name;
    bool collectable;
    std::vector<std::string> blockers;
  };
  // Only five of the seven candidates are checked here. universe(7) and failed are counted but not
  // tabled. The open row keeps class 1 yet is not collectable because of four blockers.
  const std::vector<Expected> table{
      {ended, "terminal_reservation_all_authorizations_not_restored", true, {}},
      {gone, "terminal_reservation_container_absent", true, {}},
      {kept,
       nullptr,
       false,
       {"the reserved container is still present and no authorization was ever issued for this reservation: this is "
        "a release or an abandonment decision (migration_release, migration_abandon), not a collection"}},
      {open,
       "terminal_reservation_all_authorizations_not_restored",
       false,
       {"transfer authorization " + open_id +
            " is still open (state issued) for this universe: only a verified destination outcome bound to it can "
            "end it",
        "the reservation still holds authorization " + open_id,
        "authorization " + open_id + " of this reservation is in state issued, not ended_not_restored",
        "the reservation is in state transfer_authorized: class 1 collects a checkpointed reservation whose "
        "authorizations all ended not_restored"}},
      {renamed,
       nullptr,
       false,
       {"the reserved container is absent under its name but still exists under another name"}},
  };
  for (const Expected& e : table) {
    SCOPED_TRACE(e.key);
    const json* c = candidate(plan, e.key);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ((*c)["class"], e.class_name);
    EXPECT_EQ((*c)["collectable"], e.collectable);
    EXPECT_EQ((*c)["blockers"], json(e.blockers));
    // The action is "none" only for rows without a class. The blocked class 1 row still proposes
    // collect_reservation.
    EXPECT_EQ((*c)["proposed_effect"]["action"], e.class_name.is_null() ? "none" : "collect_reservation");
  }
  const json& first = *candidate(plan, ended);
  EXPECT_EQ(first["class_number"], 1);
  EXPECT_EQ(first["proofs"]["container"]["checkpointed"], true);
  EXPECT_EQ(first["proofs"]["outcomes"][0]["binds_to_this_authorization"], true);
  EXPECT_EQ(first["proofs"]["outcomes"][0]["authorization_id"], ended_id);
  EXPECT_EQ(first["proofs"]["artifacts"]["archive"]["present"], true);
  EXPECT_EQ((*candidate(plan, gone))["proofs"]["container"]["present"], false);
  // Only collectable candidates are counted by class, so the blocked class 1 candidate open adds
  // nothing under class 1.
  EXPECT_EQ(plan["counts"]["collectable_by_class"], json({{"terminal_reservation_all_authorizations_not_restored", 1},
                                                          {"terminal_reservation_container_absent", 1}}));
  // 5 is the 7 candidates minus the 2 collectable ones.
  EXPECT_EQ(plan["counts"]["blocked"], 5);

  // The failed restore on the destination is a claim of class 3.
  const json claims = ok(*destination_, plan_request("plan-d"));
  const json* claim = candidate(claims, failed_id);
  ASSERT_NE(claim, nullptr);
  EXPECT_EQ((*claim)["class_number"], 3);
  EXPECT_EQ((*claim)["collectable"], true) << claim->dump();
  EXPECT_EQ((*claim)["proofs"]["restore_scope"]["busy"], false);
  EXPECT_EQ((*claim)["proposed_effect"]["delegates_to"], "migration_restore_abort");
  EXPECT_EQ((*claim)["proposed_effect"]["requires_reclaim_processes"], false);

  // A fact changed since: the stored outcome no longer hashes as recorded.
  // A second plan sees it; the first plan's record stays as it was.
  sql(*source_, "UPDATE migration_authorizations SET outcome=outcome||' ' WHERE authorization_id='" + ended_id + "'");
  // A new operation ID examines afresh and sees the changed outcome.
  const json second = ok(*source_, plan_request("plan-2"));
  EXPECT_EQ((*candidate(second, ended))["collectable"], false);
  EXPECT_EQ((*candidate(second, ended))["blockers"],
            json::array({"the outcome recorded for authorization " + ended_id +
                         " no longer hashes to the value recorded when it was completed"}));
  // Reusing "plan-1" replays the stored result instead of examining again, so the changed outcome
  // does not appear in it.
  const json replayed = ok(*source_, plan_request("plan-1"));
  EXPECT_EQ(replayed["replayed"], true);
  EXPECT_EQ(replayed["original_result"], plan);
  EXPECT_EQ(json::parse(sql_text(*source_, "SELECT record FROM garbage_collection_runs WHERE operation_id='plan-1'")),
            plan);
  // Two runs, for plan-1 and plan-2. The replay adds no row.
  EXPECT_EQ(sql_text(*source_, "SELECT COUNT(*) FROM garbage_collection_runs"), "2");
  // Read-only: Podman was only asked to list and inspect.
  const std::vector<json> calls = source_->sim().calls("podman");
  // Every call made by the plans must be ps, inspect or container inspect: no verb that changes
  // anything.
  for (std::size_t i = podman_calls; i < calls.size(); ++i) {
    const json& args = calls[i]["args"];
    EXPECT_TRUE(args[0] == "ps" || args[0] == "inspect" || (args[0] == "container" && args[1] == "inspect"))
        << args.dump();
  }
  // gone is still checkpointed, because planning collected nothing.
  EXPECT_EQ(sql_text(*source_, "SELECT state FROM migration_reservations WHERE universe_uuid='" + gone + "'"),
            "checkpointed");
}

// An inspection answer that is not a list says nothing about which
// containers exist: the names are inspected one by one instead of being
// taken for absent.
TEST_F(CollectorPlan, AnInspectAnswerThatIsNotAListIsNeverReadAsAbsence) {
  // The universe keeps its container, so a correct reading must find it present.
  const std::string u = universe(8);
  checkpointed(u);
  // Valid JSON that is not an array: an object and null.
  for (const char* answer : {"{}", "null"}) {
    SCOPED_TRACE(answer);
    source_->sim().clear_hooks();
    // Only the container inspect call selected by nth(1) gets the odd answer.
    source_->sim().add_hook(Hook("podman", {"container", "inspect"}).nth(1).exit(0, answer));
    // Each answer gets its own operation ID ("plan-odd-o", "plan-odd-n"), so the second plan does
    // not replay the first.
    const json plan = ok(*source_, plan_request(std::string("plan-odd-") + (answer[0] == '{' ? "o" : "n")));
    const json* c = candidate(plan, u);
    ASSERT_NE(c, nullptr);
    // Inspecting the names one by one still finds the container, so the universe stays unclassed
    // and not collectable.
    EXPECT_EQ((*c)["proofs"]["container"]["present"], true);
    EXPECT_EQ((*c)["class"], nullptr);
    EXPECT_EQ((*c)["collectable"], false);
  }
  // An answer that is not JSON at all fails the plan, which records nothing.
  source_->sim().clear_hooks();
  source_->sim().add_hook(Hook("podman", {"container", "inspect"}).nth(1).exit(0, "not json"));
  refused(*source_, plan_request("plan-bad"));
  // The failed plan marks its operation failed and writes no run record.
  EXPECT_EQ(sql_text(*source_, "SELECT status FROM operations WHERE id='plan-bad'"), "failed");
  EXPECT_EQ(sql_text(*source_, "SELECT COUNT(*) FROM garbage_collection_runs WHERE operation_id='plan-bad'"), "0");
  source_->sim().clear_hooks();
  // The same ID succeeds once the hook is gone: a failed operation is not replayed.
  EXPECT_EQ(ok(*source_, plan_request("plan-bad"))["status"], "verified");
}

// Reservations and claims written straight into the state: only their
// number matters here, and each costs no container.
class CollectorBounds : public ::testing::Test {
 protected:
  // One host named "bounds" with no containers. The test is skipped where hosts cannot run.
  void SetUp() override {
    if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
    host_ = std::make_unique<Host>(HostOptions::named("bounds"));
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    ASSERT_TRUE(host_->start()) << host_->stderr_text();
  }
  // All rows go in one transaction. Reservations use universe(100+i) in state reserved, and claims
  // use universe(200+i) in state restore_failed. The index i is also written into a numeric
  // column, so each row differs by it.
  void rows(int reservations, int claims) {
    std::string sql = "BEGIN;";
    for (int i = 0; i < reservations; ++i)
      sql += "INSERT INTO migration_reservations VALUES('" + universe(100 + i) + "','ck-" + std::to_string(i) + "','" +
             std::string(64, 'a') + "','img','h','d','t','reserved'," + std::to_string(i) + ",0,NULL);";
    for (int i = 0; i < claims; ++i)
      sql += "INSERT INTO migration_restore_claims VALUES('" + universe(200 + i) + "','rs-" + std::to_string(i) +
             "','" + universe(300 + i) + "','h','s','src','c','img','restore_failed',NULL," + std::to_string(i) +
             ",0,NULL,NULL,NULL);";
    // The whole batch is executed in one statement string, ending with COMMIT.
    CollectorHosts::sql(*host_, sql + "COMMIT;");
  }
  // Expects success and returns only the data part of the reply, or null when there is none.
  json plan(const std::string& op, json extra = json::object()) {
    json reply = host_->request(CollectorHosts::plan_request_for(op, extra));
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    return reply.value("data", json());
  }
  // Expects a refusal and returns only its error text.
  json refusal(const json& request) {
    json reply = host_->request(request);
    EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
    return reply.value("error", json());
  }
  std::unique_ptr<Host> host_;
};

TEST_F(CollectorBounds, AnEmptyHostPlansNothing) {
  const json p = plan("empty");
  EXPECT_EQ(p["candidates"], json::array());
  EXPECT_EQ(p["counts"]["examined"], 0);
  EXPECT_EQ(p["counts"]["collectable_by_class"], json::object());
  EXPECT_EQ(p["limits"]["truncated"], false);
}

// Twenty rows compete for max_candidates. The bound is split between the two kinds rather than
// filled by reservations first: 5 gives 3 reservations and 2 claims, and 4 gives 2 and 2.
TEST_F(CollectorBounds, ReservationsAndClaimsShareTheCandidateBound) {
  rows(10, 10);
  struct Case {
    int max;
    int reservations, claims;
  } cases[] = {{5, 3, 2}, {0, 0, 0}, {20, 10, 10}, {4, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    const json p = plan("bound-" + std::to_string(c.max), {{"max_candidates", c.max}});
    EXPECT_EQ(p["limits"]["reservations_examined"], c.reservations);
    EXPECT_EQ(p["limits"]["restore_claims_examined"], c.claims);
    // Truncated holds exactly when fewer than all 20 rows were examined.
    EXPECT_EQ(p["limits"]["truncated"], c.reservations + c.claims < 20);
    EXPECT_EQ(p["candidates"].size(), static_cast<std::size_t>(c.reservations + c.claims));
  }
  // The claims take the places the reservations leave free.
  CollectorHosts::sql(*host_, "UPDATE migration_reservations SET state='released' WHERE created_at>0");
  // With one reservation left, the claims fill the other 4 of the 5 places.
  const json p = plan("bound-one", {{"max_candidates", 5}});
  EXPECT_EQ(p["limits"]["reservations_examined"], 1);
  EXPECT_EQ(p["limits"]["restore_claims_examined"], 4);
  // The nine released reservations are reported as settled, not as candidates.
  EXPECT_EQ(p["settled_reservations"]["count"], 9);
  EXPECT_EQ(p["settled_reservations"]["states"][0]["state"], "released");
  // A claim that recorded no container cannot show that its processes are
  // gone, so the abort would refuse it: the plan says so.
  const json& claim = p["candidates"][1];
  EXPECT_EQ(claim["kind"], "restore_claim");
  EXPECT_EQ(claim["proofs"]["runtime_processes"]["known"], false);
  EXPECT_EQ(claim["proposed_effect"]["requires_reclaim_processes"], false);
  EXPECT_EQ(claim["collectable"], false);
  EXPECT_EQ(claim["blockers"], json::array({"whether processes of the failed restore survive could not be established: "
                                            "this claim recorded no container, so no cgroup can be read for it"}));
  // A scope is matched byte for byte.
  std::string upper = universe(100);
  // Uppercases every character of universe(100).
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The uppercased UUID selects nothing, and the exact one selects one candidate.
  EXPECT_EQ(plan("scoped-upper", {{"universe_uuids", {upper}}})["candidates"], json::array());
  EXPECT_EQ(plan("scoped", {{"universe_uuids", {universe(100)}}})["candidates"].size(), 1u);
}

TEST_F(CollectorBounds, RequestFieldsAreRefusedBeforeAnythingIsWritten) {
  // The integer ranges are max_effects 0–10, max_candidates 0–100 and max_runtime_reclaims 0–5.
  // Fractions and numeric strings are refused too. Without max_candidates the limit shown is 20,
  // and with max_candidates 0 any universe_uuids is refused. An empty authorization_ref replaces
  // the default and counts as missing.
  const struct {
    json fields;
    const char* message;
  } cases[] = {
      {{{"max_effects", 11}}, "max_effects must be an integer from 0 to 10"},
      {{{"max_effects", -1}}, "max_effects must be an integer from 0 to 10"},
      {{{"max_effects", 1.5}}, "max_effects must be an integer from 0 to 10"},
      {{{"max_effects", "1"}}, "max_effects must be an integer from 0 to 10"},
      {{{"max_candidates", 101}}, "max_candidates must be an integer from 0 to 100"},
      {{{"max_runtime_reclaims", 6}}, "max_runtime_reclaims must be an integer from 0 to 5"},
      {{{"universe_uuids", "x"}}, "universe_uuids must be an array of universe UUIDs"},
      {{{"universe_uuids", json::array()}}, "universe_uuids must name from 1 to max_candidates (20) universes"},
      {{{"max_candidates", 0}, {"universe_uuids", {universe(1)}}},
       "universe_uuids must name from 1 to max_candidates (0) universes"},
      {{{"universe_uuids", {"nope"}}}, "universe_uuids must be UUIDs"},
      {{{"authorization_ref", ""}}, "Missing authorization_ref"},
      {{{"operation_id", "bad id"}}, "Identifier must contain 1-80 ASCII letters, digits or hyphens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    EXPECT_EQ(refusal(CollectorHosts::plan_request_for("refused", c.fields)), c.message);
  }
  // Malformed apply candidates: a non-array, an empty array, a missing or unknown class, a bad
  // UUID, and a claim without authorization_id.
  const struct {
    json candidates;
    const char* message;
  } targets[] = {
      {json::object(), "candidates must be an array naming what this apply may collect"},
      {json::array(), "candidates must name at least one candidate"},
      {{{{"universe_uuid", universe(1)}}}, "Missing class"},
      {{{{"class", "old"}, {"universe_uuid", universe(1)}}}, "old is not a collection class of this version"},
      {{{{"class", "terminal_reservation_container_absent"}, {"universe_uuid", "x"}}}, "universe_uuid must be a UUID"},
      {{{{"class", "failed_restore_claim"}, {"universe_uuid", universe(1)}}}, "Missing authorization_id"},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.candidates.dump());
    EXPECT_EQ(refusal(CollectorHosts::apply_request("refused", "p", t.candidates)), t.message);
  }
  // None of the refusals above wrote an operation.
  EXPECT_EQ(CollectorHosts::sql_text(*host_, "SELECT COUNT(*) FROM operations"), "0");

  // The same operation ID names one request only; a completed plan replays.
  plan("once", {{"max_candidates", 3}});
  // The same ID with different fields is refused. Repeating the original fields replays.
  EXPECT_EQ(refusal(CollectorHosts::plan_request_for("once", {{"max_candidates", 4}})),
            "Operation ID already belongs to a different request");
  EXPECT_EQ(plan("once", {{"max_candidates", 3}})["replayed"], true);
  // The replay adds no attempt: only the first plan recorded one.
  EXPECT_EQ(CollectorHosts::sql_text(*host_, "SELECT COUNT(*) FROM operation_attempts"), "1");
}

}  // namespace
}  // namespace zandrel::integration
