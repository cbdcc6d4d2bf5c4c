// What a collection leaves behind and how its verification can be held:
// a container proven absent never owns its universe again, and the
// post-commit barrier that lets a test change the world between a class 2
// collection and its verification.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "collector_support.h"

namespace zandrel::integration {
namespace {

// Fixture for class 2 collections of a single universe, and for the barrier control files a test
// writes while a collection is held between its commit and its verification.
class CollectorEffects : public CollectorHosts {
 protected:
  // Plans only universe u under plan_op, then applies a class 2 collection of it under op. The
  // apply refers back to the plan by plan_op. The raw reply is returned so that callers can check
  // a success as well as an unverified completion.
  json collect_gone(const std::string& u, const std::string& plan_op, const std::string& op) {
    ok(*source_, plan_request(plan_op, {{"universe_uuids", {u}}}));
    return source_->request(
        apply_request(op, plan_op, json::array({reservation_target("terminal_reservation_container_absent", u)})));
  }
  // Writes doc as compact JSON and limits the file to owner read and write. Both the arm file and
  // the release file of the barrier are written this way.
  static void control(const fs::path& file, const json& doc) {
    std::ofstream(file) << doc.dump();
    ::chmod(file.c_str(), 0600);
  }
  // The phase is what tells an arm control from a release control. The wrong-control case below
  // shows that an arm-named file carrying phase "release" is rejected.
  static json barrier_doc(const std::string& op, const char* phase) {
    return json{{"format", "zandrel-test-collector-barrier/1"}, {"operation_id", op}, {"phase", phase}};
  }
};

TEST_F(CollectorEffects, AContainerProvenAbsentNeverOwnsItsUniverseAgain) {
  const std::string u = universe(51);
  checkpointed(u);
  // The container ID is taken before the removal so that the same ID can be forced onto a
  // recreated container later.
  const std::string original = source_->sim().container(name_of(u)).value()["id"];
  ASSERT_EQ(source_->run_in_host({"/usr/bin/podman", "rm", name_of(u)}).code, 0);
  // value("ok", false) makes a reply without an ok field count as a failure.
  ASSERT_EQ(collect_gone(u, "plan-o", "apply-o").value("ok", false), true);
  // The tombstone joins the removed container's ID and the absence flag with '/', so a
  // proven-absent collection reads "<id>/1".
  EXPECT_EQ(sql_text(*source_,
                     "SELECT container_id||'/'||container_absent_at_collection FROM "
                     "migration_universe_tombstones WHERE universe_uuid='" +
                         u + "'"),
            original + "/1");

  // The same container ID under the universe name again, with the labels of
  // its original creation.
  Host::Run made =
      source_->run_in_host({"/usr/bin/podman", "create", "--name", name_of(u), "--label", "io.zandrel.universe=" + u,
                            "--label", "io.zandrel.creation-operation=create-" + u, "sha256:" + image_});
  ASSERT_EQ(made.code, 0) << made.err;
  // The simulator's control path overwrites the new container's ID with the removed one. Name,
  // labels and ID then all match what existed before the collection.
  ASSERT_EQ(
      source_->run_in_host({"/usr/bin/podman", "--sim-control", "sim-set", name_of(u), "id", json(original).dump()})
          .code,
      0);
  // Despite every match, the start is refused on the tombstone alone.
  json start = refused(*source_, start_request("start-o", u, 0));
  EXPECT_NE(start.value("error", "").find("proven absent when this universe was collected"), std::string::npos)
      << start.dump();
  // The refusal leaves the recreated container untouched: it is still created and never started.
  EXPECT_EQ(source_->sim().container(name_of(u)).value()["status"], "created");
}

TEST_F(CollectorEffects, TheBarrierHoldsAClassTwoCollectionBetweenItsCommitAndItsVerification) {
  const fs::path dir = source_->root() / "barrier";
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  // The daemon reads the barrier directory only from its environment, so it is killed and
  // restarted after the variable is set. The directory is made 0700 first.
  source_->set_env("ZANDREL_TEST_COLLECTOR_BARRIER_DIR", dir.string());
  source_->kill(SIGKILL);
  source_->wait_exit();
  ASSERT_TRUE(source_->start()) << source_->stderr_text();

  // Not armed: the collection goes on at once.
  const std::string quiet = universe(52);
  // Class 2: the universe is checkpointed, then its container is removed with Podman outside the
  // daemon.
  container_gone(quiet);
  const std::string quiet_op = "0b5e0000-0000-4000-8000-000000000052";
  const json plain = collect_gone(quiet, "plan-q", quiet_op);
  EXPECT_EQ(plain["data"]["status"], "verified") << plain.dump();
  // With no arm file for quiet_op, the result carries no barrier report at all.
  EXPECT_FALSE(plain["data"]["results"][0].contains("test_post_commit_barrier"));

  // Armed with the wrong control: it fails closed, and the committed
  // collection is reported unverified.
  const std::string wrong = universe(53);
  container_gone(wrong);
  const std::string wrong_op = "0b5e0000-0000-4000-8000-000000000053";
  // The file has the right arm name, but its phase is "release". Its contents therefore do not
  // match the arm control.
  control(dir / ("arm-" + wrong_op + ".json"), barrier_doc(wrong_op, "release"));
  const json closed = collect_gone(wrong, "plan-w", wrong_op);
  // The effect still committed (the reservation reads collected below), but verification did not
  // run. The reply is an unverified completion, not a refusal.
  EXPECT_EQ(closed["data"]["status"], "completed_with_unverified_effects") << closed.dump();
  EXPECT_EQ(closed["data"]["results"][0]["verification_blockers"],
            json::array({"the test-only post-commit barrier failed closed: " +
                         (dir / ("arm-" + wrong_op + ".json")).string() + " does not contain the exact arm control"}));
  EXPECT_EQ(closed["data"]["results"][0]["test_post_commit_barrier"]["released"], false);
  EXPECT_EQ(sql_text(*source_, "SELECT state FROM migration_reservations WHERE universe_uuid='" + wrong + "'"),
            "collected");

  // Armed: held after the commit, a container appears under the universe
  // name, then released: the verification sees the change.
  const std::string held = universe(54);
  container_gone(held);
  const std::string held_op = "0b5e0000-0000-4000-8000-000000000054";
  // The plan is made on this thread. Only the apply, which blocks at the barrier, runs
  // asynchronously.
  ok(*source_, plan_request("plan-h", {{"universe_uuids", {held}}}));
  control(dir / ("arm-" + held_op + ".json"), barrier_doc(held_op, "arm"));
  // The request stays inside the daemon until a release file appears, so it runs on a second
  // thread while this one watches for the marker.
  auto reply = std::async(std::launch::async, [&] {
    return source_->request(apply_request(
        held_op, "plan-h", json::array({reservation_target("terminal_reservation_container_absent", held)})));
  });
  // The daemon writes reached-<op>.json once it stops after the commit. It is polled every 20 ms
  // for at most 30 s.
  const fs::path reached = dir / ("reached-" + held_op + ".json");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(reached) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(reached));
  const json marker = json::parse(file_text(reached));
  EXPECT_EQ(marker["phase"], "effect_committed_verification_pending");
  EXPECT_EQ(marker["candidate_key"], held);
  // The reservation already reads collected while the apply is held, which shows that the commit
  // comes before the barrier.
  EXPECT_EQ(sql_text(*source_, "SELECT state FROM migration_reservations WHERE universe_uuid='" + held + "'"),
            "collected");
  // While the apply is held, a container with a new ID and no labels appears under the universe
  // name. This is the change the verification must notice.
  Host::Run made = source_->run_in_host({"/usr/bin/podman", "create", "--name", name_of(held), "sha256:" + image_});
  ASSERT_EQ(made.code, 0) << made.err;
  // The release file lets the held apply go on. reply.get() then waits for its answer.
  control(dir / ("release-" + held_op + ".json"), barrier_doc(held_op, "release"));
  const json answered = reply.get();
  const json& result = answered["data"]["results"][0];
  EXPECT_EQ(answered["data"]["status"], "completed_with_unverified_effects") << answered.dump();
  // Verification compares the container now under the name with the one observed just before the
  // collection. The new container fails that comparison, which gives exactly one blocker.
  EXPECT_EQ(result["verification_blockers"],
            json::array({"the universe container is not the one observed immediately before the collection"}));
  EXPECT_EQ(result["test_post_commit_barrier"]["released"], true);
  EXPECT_EQ(answered["data"]["unverified_effects"][0]["candidate"]["universe_uuid"], held);
}

}  // namespace
}  // namespace zandrel::integration
