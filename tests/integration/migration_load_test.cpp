// Load with the migration road interleaved with lifecycle requests: 8
// concurrent clients each take universes through create, start, preflight,
// checkpoint, status, release and delete, with inventories between. Every
// request is answered once and logged once, every journaled operation is
// verified once, and nothing recorded is lost.

#include "lifecycle_support.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zandrel::integration {
namespace {

// Eight clients with two universes each make sixteen universes, which is also the number of
// released reservations expected at the end.
constexpr int kRoadClients = 8;
constexpr int kUniversesPerClient = 2;

class MigrationLoad : public ::testing::Test {
 protected:
  // The fixture skips when the host cannot run, then starts a fresh host, imports the base image
  // and asks once for the host's identity; that identity request is the one observation made
  // before the load.
  void SetUp() override {
    if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
    host_ = std::make_unique<Host>(testhost::HostOptions::named("migration-load"));
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    image_ = host_->import_image("localhost/universe-base:1");
    ASSERT_TRUE(host_->start()) << host_->stderr_text();
    host_uuid_ = host_->request({{"operation", "identity"}})["data"]["host_uuid"];
  }
  std::unique_ptr<Host> host_;
  std::string image_, host_uuid_;
};

// Each universe goes through six journaled steps and one status query, and every step is followed
// by an inventory, so all requests are interleaved across the clients.
TEST_F(MigrationLoad, TheRoadAndTheLifecycleFromEightClientsAreAnsweredLoggedAndJournaledOnce) {
  // A fixed UUID that differs from this host's, used as the migration destination.
  const std::string elsewhere = "0f1e2d3c-4b5a-4697-8877-665544332211";
  // Each client writes only to its own slot, so these lists need no lock.
  std::vector<std::vector<std::string>> problems(kRoadClients);
  // Counts every request sent to the host, including the inventories; it is atomic because all
  // eight threads increment it.
  std::atomic<int> sent{0};
  std::vector<std::string> journaled_ids;
  // Guards journaled_ids, which every client appends to.
  std::mutex ids_lock;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kRoadClients; ++c)
    clients.emplace_back([&, c] {
      for (int k = 0; k < kUniversesPerClient; ++k) {
        // Indices never collide across clients: client 3, universe 1 gets 500 + 3 * 2 + 1 = 507.
        const std::string u = universe(500 + c * kUniversesPerClient + k);
        const std::string tag = std::to_string(c) + "-" + std::to_string(k);
        // The process image is set before create so the container's processes are musl, which the
        // preflight accepts.
        host_->sim().set_container_options(name_of(u), {{"process_image", "musl"}});
        // Sends one request and then one inventory, counting both. Any operation_id is recorded
        // before sending, and a failed reply or inventory becomes a problem. It returns the
        // reply's data, or null when there is none.
        auto step = [&](json request) {
          ++sent;
          if (request.contains("operation_id")) {
            std::lock_guard<std::mutex> hold(ids_lock);
            journaled_ids.push_back(request["operation_id"]);
          }
          const json reply = host_->request(request);
          if (reply.value("ok", false) != true) problems[c].push_back(request.dump() + " -> " + reply.dump());
          ++sent;
          if (host_->request({{"operation", "inventory"}}).value("ok", false) != true)
            problems[c].push_back("an inventory failed");
          return reply.value("data", json());
        };
        step(create_request("load-create-" + tag, u, "sha256:" + image_));
        step(start_request("load-start-" + tag, u, 0));
        // The container id is read from the simulator so the preflight facts can name the
        // container that was actually created.
        const json listed = host_->sim().container(name_of(u)).value_or(json());
        json facts = journaled("migration_preflight", "load-preflight-" + tag, u);
        facts["container_id"] = listed.value("id", "");
        facts["image"] = "sha256:" + image_;
        facts["source_host_uuid"] = host_uuid_;
        facts["destination_host_uuid"] = elsewhere;
        step(facts);
        // The checkpoint request repeats the preflight's facts, with only the operation and its id
        // changed.
        json checkpoint = facts;
        checkpoint["operation"] = "migration_checkpoint";
        checkpoint["operation_id"] = "load-ckpt-" + tag;
        step(checkpoint);
        // The status query bypasses step, so it is counted here and no inventory follows it.
        ++sent;
        const json status = host_->request({{"operation", "migration_status"}, {"universe_uuid", u}});
        // Once a checkpoint has been taken, the recovery report must allow release before release
        // is tried.
        if (status["data"]["recovery"]["release"]["permitted"] != true)
          problems[c].push_back("release not permitted: " + status.dump());
        json release = journaled("migration_release", "load-release-" + tag, u);
        // Release names the checkpoint it ends through that checkpoint's operation id.
        release["checkpoint_operation_id"] = "load-ckpt-" + tag;
        step(release);
        step(delete_request("load-delete-" + tag, u));
      }
    });
  // All clients are joined before the shared counters and lists are read.
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "[ load ] " << sent << " requests (" << journaled_ids.size() << " journaled) from " << kRoadClients
            << " clients in " << seconds << " s\n";
  // Google Test streams the message only when the expectation fails, so front() is reached only
  // for a non-empty list.
  for (const auto& p : problems) EXPECT_TRUE(p.empty()) << p.size() << " problems, first: " << p.front();
  EXPECT_TRUE(host_->running()) << host_->stderr_text();

  auto db = db::Connection::open((host_->state_dir() / "state.sqlite").string());
  ASSERT_TRUE(db.ok());
  // Each request is observed exactly once. Per universe there are 6 steps times 2 plus 1 status,
  // which is 13; times 16 universes that makes 208, plus the identity request, 209.
  EXPECT_EQ(db::query_text(*db, "SELECT CAST(COUNT(*) AS TEXT) FROM observations").value(),
            std::to_string(sent + 1));  // and the identity asked before the load
  // Every recorded operation must end verified after exactly one attempt, so no request was
  // journaled twice or retried.
  for (const std::string& id : journaled_ids) {
    EXPECT_EQ(db::query_text(*db, "SELECT status FROM operations WHERE id='" + id + "'").value(), "verified") << id;
    EXPECT_EQ(
        db::query_text(*db, "SELECT CAST(COUNT(*) AS TEXT) FROM operation_attempts WHERE operation_id='" + id + "'")
            .value(),
        "1")
        << id;
  }
  // Each universe's checkpoint left one reservation, and release must have moved every one of them
  // to released.
  EXPECT_EQ(
      db::query_text(*db, "SELECT CAST(COUNT(*) AS TEXT) FROM migration_reservations WHERE state='released'").value(),
      std::to_string(kRoadClients * kUniversesPerClient))
      << "every reservation released, none lost";
}

}  // namespace
}  // namespace zandrel::integration
