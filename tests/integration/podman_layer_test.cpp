// The Podman layer as the daemon uses it on a simulated host: the private
// scratch TMPDIR, the dropped invocation ID, empty standard input and the
// time bound; and the inventory against the machine's real Podman.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "fixture/host.h"
#include "real_podman_support.h"
#include "shared_names.h"

namespace zandrel::integration {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testhost::Hook;
using testhost::Host;
using testhost::HostOptions;

// Each test gets its own simulated host whose daemon is started in SetUp; tests may kill and
// restart it through host_.
class PodmanLayer : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
    HostOptions options;
    options.name = "podman-layer";
    // Both variables are ones the daemon must not hand on: the first test expects Podman to see
    // the scratch directory as TMPDIR and no INVOCATION_ID at all.
    options.env = {{"TMPDIR", "/tmp/not-for-podman"}, {"INVOCATION_ID", "feedface"}};
    host_ = std::make_unique<Host>(options);
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    ASSERT_TRUE(host_->start()) << host_->stderr_text();
  }
  // The daemon's private TMPDIR for Podman, under the host's state directory.
  fs::path scratch() const { return host_->state_dir() / "podman-tmp"; }

  std::unique_ptr<Host> host_;
};

TEST_F(PodmanLayer, RunsWithTheScratchDirectoryAndWithoutInvocationId) {
  struct stat st {};
  // The scratch directory must already exist once the daemon has started, readable only by its
  // owner (mode 0700).
  ASSERT_EQ(::stat(scratch().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const json reply = host_->request({{"operation", "host_resource_metrics"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["storage"]["known"], true) << reply.dump();

  // host_resource_metrics makes exactly one Podman call here, the graph-root query, so calls[0] is
  // where the environment and stdin checks apply.
  const auto calls = host_->sim().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], json(kGraphRootArgs));
  EXPECT_EQ(calls[0]["env"]["TMPDIR"], scratch().string());
  EXPECT_FALSE(calls[0]["env"].contains("INVOCATION_ID"));
  EXPECT_EQ(calls[0]["stdin"], "devnull");
}

TEST_F(PodmanLayer, ScratchDirectoryIsEmptiedAtEveryStart) {
  // A stray file and a nested directory stand for what an earlier run left behind; after the kill
  // and restart the directory must exist and be empty.
  std::ofstream(scratch() / "left-behind") << "x";
  fs::create_directories(scratch() / "dir/inner");
  host_->kill();
  host_->wait_exit();
  ASSERT_TRUE(host_->start()) << host_->stderr_text();
  EXPECT_TRUE(fs::is_directory(scratch()));
  EXPECT_TRUE(fs::is_empty(scratch()));
}

TEST_F(PodmanLayer, HungPodmanIsTerminatedAndKilledAfterItsBound) {
  // The graph-root query has a 10 s bound; a Podman that ignores the TERM is
  // killed 5 s later, and only that section becomes unknown.
  host_->sim().add_hook(Hook("podman", kGraphRootArgs).hang(true));
  const auto started = std::chrono::steady_clock::now();
  const json reply = host_->request({{"operation", "host_resource_metrics"}});
  // The elapsed time covers the 10 s bound plus the 5 s grace before the kill, hence the 15 s
  // floor.
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["storage"]["known"], false);
  // Memory stays known, showing that the hung Podman call spoils only the storage section.
  EXPECT_EQ(reply["data"]["memory"]["known"], true);
  EXPECT_GE(waited, std::chrono::seconds(15));
}

// A create request for a sleeping universe; sending it again with the same operation ID makes the
// daemon replay the earlier result instead of creating again.
json layer_create_request(const std::string& op, const std::string& universe, const std::string& image) {
  return json{{"operation", "create"},
              {"operation_id", op},
              {"universe_uuid", universe},
              {"authorization_ref", "podman layer test"},
              {"image", image},
              {"command", {"/bin/sleep", "1000000"}}};
}

// A verified create, asked again, reports the universe as observed now.
TEST_F(PodmanLayer, ReplayObservesTheUniverseAsItIsNow) {
  const std::string universe = "6d1c39a4-2f0b-4c51-9a57-0e2a51b0c001";
  const std::string name = "zandrel-" + universe;
  const std::string image = host_->import_image("localhost/base:latest");
  ASSERT_EQ(image.size(), 64u);
  const json made = host_->request(layer_create_request("make-1", universe, "sha256:" + image));
  ASSERT_EQ(made["ok"], true) << made.dump();
  // Repeats the original "make-1" request, so each call yields the daemon's fresh observation of
  // the universe under data.current.
  auto current = [&] {
    const json reply = host_->request(layer_create_request("make-1", universe, "sha256:" + image));
    EXPECT_EQ(reply["data"]["replayed"], true) << reply.dump();
    return reply["data"]["current"];
  };
  // Changes one member of the simulated container's state; values are JSON text, so strings carry
  // their own quotes, e.g. "\"stopping\"".
  auto set = [&](const std::string& member, const std::string& value) {
    ASSERT_EQ(host_->run_in_host({"/usr/bin/podman", "--sim-control", "sim-set", name, member, value}).code, 0);
  };

  // Right after create the container exists, carries the managed label, is not running and has no
  // note.
  json now = current();
  EXPECT_EQ(now["present"], true);
  EXPECT_EQ(now["managed_label"], true);
  EXPECT_EQ(now["state"], "created");
  EXPECT_EQ(now["running"], false);
  EXPECT_EQ(now["container_id"], made["data"]["container_id"]);
  EXPECT_FALSE(now.contains("note"));

  // "stopping" counts as running only while an application process is recorded.
  const std::string note =
      "Podman reports stopping: an earlier stop did not complete; a recorded application process means it is still "
      "running";
  set("status", "\"stopping\"");
  set("pid", "4242");
  // With status stopping and PID 4242 recorded, the universe counts as running and has neither
  // exit code nor finish time yet.
  now = current();
  EXPECT_EQ(now["state"], "stopping");
  EXPECT_EQ(now["running"], true);
  EXPECT_TRUE(now["exit_code"].is_null());
  EXPECT_TRUE(now["finished_at"].is_null());
  EXPECT_EQ(now["note"], note);
  set("pid", "0");
  // With the PID cleared, stopping no longer counts as running and an exit code appears, but the
  // note stays because the status is still stopping.
  now = current();
  EXPECT_EQ(now["running"], false);
  EXPECT_FALSE(now["exit_code"].is_null());
  EXPECT_EQ(now["note"], note);

  // Only the exact name counts: a container whose name merely begins with the
  // universe's is not the universe.
  set("status", "\"exited\"");
  // The real universe is removed and replaced by one named name+"0" that carries the same universe
  // label.
  ASSERT_EQ(host_->run_in_host({"/usr/bin/podman", "--sim-control", "rm", name}).code, 0);
  ASSERT_EQ(host_
                ->run_in_host({"/usr/bin/podman", "--sim-control", "create", "--name", name + "0", "--label",
                               "io.zandrel.universe=" + universe, "sha256:" + image})
                .code,
            0);
  now = current();
  EXPECT_EQ(now["present"], false);
  // Only two members remain in the observation, so nothing from the prefix-named container is
  // reported.
  EXPECT_EQ(now.size(), 2u) << now.dump();
}

// Runs against the machine's real Podman and skips when it cannot be used (no root or missing
// tools).
TEST(PodmanLayerRealPodman, ReplayObservesARealUniverse) {
  if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
  if (auto why = RealPodman::prepare()) GTEST_SKIP() << *why;
  HostOptions options;
  options.name = "observe-real";
  options.real_podman = true;
  options.env = {{"CONTAINERS_CONF", RealPodman::conf_path()}};
  Host host(options);
  ASSERT_TRUE(host.ok()) << host.setup_error();
  ASSERT_TRUE(host.start()) << host.stderr_text();

  const std::string universe = "6d1c39a4-2f0b-4c51-9a57-0e2a51b0c0ff";
  const std::string name = "zandrel-" + universe;
  // Removes any container of this name left by an earlier run, since the real store is shared
  // across runs.
  RealPodman::remove(name);
  auto id = RealPodman::run({"image", "inspect", "--format", "{{.Id}}", kRealImage});
  ASSERT_TRUE(id.status.success()) << id.err;
  // The inspect output ends in a newline, so only the first 64 hex characters are kept.
  const std::string image = "sha256:" + id.out.substr(0, 64);

  const json made = host.request(layer_create_request("real-make-1", universe, image));
  ASSERT_EQ(made["ok"], true) << made.dump();
  json replay = host.request(layer_create_request("real-make-1", universe, image));
  json now = replay["data"]["current"];
  EXPECT_EQ(now["present"], true) << replay.dump();
  EXPECT_EQ(now["managed_label"], true);
  EXPECT_EQ(now["state"], "created");
  EXPECT_EQ(now["running"], false);
  EXPECT_EQ(now["container_id"], made["data"]["container_id"]);

  // The container is started with real Podman directly, not through the daemon, so the replay must
  // discover the running state on its own.
  ASSERT_TRUE(RealPodman::run({"start", name}).status.success());
  now = host.request(layer_create_request("real-make-1", universe, image))["data"]["current"];
  EXPECT_EQ(now["state"], "running");
  EXPECT_EQ(now["running"], true);
  EXPECT_TRUE(now["exit_code"].is_null());
  EXPECT_TRUE(now["started_at"].is_string());

  // After removal, the replay reports the universe as absent.
  RealPodman::remove(name);
  now = host.request(layer_create_request("real-make-1", universe, image))["data"]["current"];
  EXPECT_EQ(now["present"], false);
}

TEST(PodmanLayerRealPodman, InventoryListsRealContainers) {
  if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
  if (auto why = RealPodman::prepare()) GTEST_SKIP() << *why;
  HostOptions options;
  options.name = "inventory-real";
  options.real_podman = true;
  options.env = {{"CONTAINERS_CONF", RealPodman::conf_path()}};
  Host host(options);
  ASSERT_TRUE(host.ok()) << host.setup_error();
  ASSERT_TRUE(host.start()) << host.stderr_text();

  // A container made outside the daemon, with no universe name, must still appear in the
  // inventory.
  const std::string name = "zandrel-inventory-probe";
  RealPodman::remove(name);
  const std::string id = RealPodman::container(name, false);
  const json reply = host.request({{"operation", "inventory"}});
  // The probe container is removed before any assertion, so a failing ASSERT cannot leave it in
  // the shared store.
  RealPodman::remove(name);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["store"], "default rootful Podman");
  bool listed = false;
  for (const json& entry : reply["data"]["containers"])
    if (entry.value("Id", "") == id) {
      listed = true;
      EXPECT_EQ(entry["Names"], json::array({name}));
      // Created with start=false, so the inventory must report it as created.
      EXPECT_EQ(entry["State"], "created");
    }
  EXPECT_TRUE(listed) << reply.dump();

  const json metrics = host.request({{"operation", "host_resource_metrics"}});
  ASSERT_EQ(metrics["ok"], true);
  EXPECT_EQ(metrics["data"]["storage"]["known"], true) << metrics.dump();
  // With real Podman the graph-root query succeeds and reports a nonzero storage size.
  EXPECT_GT(metrics["data"]["storage"]["total_bytes"].get<std::uint64_t>(), 0u);
}

}  // namespace
}  // namespace zandrel::integration
