// container_details on a simulated host: path validation, what is asked of
// which Podman (host or nested through parents), what a stopped target is
// spared, metric aliases, the size cap and the time bound; and the same report
// against the machine's real Podman.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture/host.h"
#include "real_podman_support.h"

namespace zandrel::integration {
namespace {

using nlohmann::json;
using testhost::Hook;
using testhost::Host;
using testhost::HostOptions;
using Args = std::vector<std::string>;

const std::string kUnavailable = "Podman observation unavailable or timed out; no workload start requested";

Args exec_in(const std::string& parent, Args rest) {
  Args args{"exec", "--user", "0", "--", parent, "podman"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

json inspect_doc(const std::string& id, bool running) {
  return json::array({{{"Id", id},
                       {"Name", "nested-one"},
                       {"ImageName", "localhost/inner:latest"},
                       {"State", {{"Status", running ? "running" : "exited"}, {"Running", running}}},
                       {"HostConfig", {{"NetworkMode", "bridge"}, {"Privileged", true}}},
                       {"Mounts", json::array()}}});
}

class ContainerDetails : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
    HostOptions options;
    options.name = "details";
    // The explorer keeps the daemon's TMPDIR and drops the invocation ID.
    options.env = {{"TMPDIR", "/tmp/details-tmp"}, {"INVOCATION_ID", "0123abcd"}};
    host_ = std::make_unique<Host>(options);
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    ASSERT_TRUE(host_->start()) << host_->stderr_text();
    image_ = host_->import_image("localhost/base:latest");
    ASSERT_EQ(image_.size(), 64u);
  }

  std::string container(const std::string& name, bool start) {
    auto created = host_->run_in_host(
        {"/usr/bin/podman", "create", "--pull=never", "--network=none", "--name", name, "sha256:" + image_});
    EXPECT_EQ(created.code, 0) << created.err;
    if (start) {
      EXPECT_EQ(host_->run_in_host({"/usr/bin/podman", "start", name}).code, 0);
    }
    host_->sim().clear_calls();
    return created.out.substr(0, created.out.find('\n'));
  }

  json details(const json& path) {
    return host_->request({{"operation", "container_details"}, {"container_path", path}});
  }

  std::vector<Args> podman_calls() {
    std::vector<Args> out;
    for (const json& call : host_->sim().calls()) out.push_back(call["args"].get<Args>());
    return out;
  }

  std::unique_ptr<Host> host_;
  std::string image_;
};

TEST_F(ContainerDetails, RefusesBadPathsWithoutAskingPodman) {
  const std::string id(64, 'a');
  const std::pair<json, std::string> cases[] = {
      {json(id), "container_path must be an array"},
      {json(nullptr), "container_path must be an array"},
      {json::array(), "Container path depth must be 1..4"},
      {json::array({id, id, id, id, id}), "Container path depth must be 1..4"},
      {json::array({id, 42}), "Invalid container ID"},
      {json::array({std::string(64, 'A')}), "Full hexadecimal container IDs required"},
      {json::array({id.substr(0, 12)}), "Full hexadecimal container IDs required"},
  };
  for (const auto& [path, message] : cases) {
    const json reply = details(path);
    EXPECT_EQ(reply["ok"], false) << path.dump();
    EXPECT_EQ(reply["error"], message) << path.dump();
  }
  EXPECT_TRUE(podman_calls().empty());
}

TEST_F(ContainerDetails, StoppedTargetIsOnlyInspected) {
  const std::string id = container("resting", false);
  const json reply = details(json::array({id}));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const json& d = reply["data"];
  EXPECT_EQ(d["presentation"], "container");
  EXPECT_EQ(d["observation_source"], "Host Podman");
  EXPECT_EQ(d["classification_basis"], "Observed default rootful nested Podman availability");
  EXPECT_EQ(d["id"], id);
  EXPECT_EQ(d["name"], "resting");
  EXPECT_EQ(d["state"], "created");
  EXPECT_EQ(d["configuration"]["network_mode"], "none");
  EXPECT_EQ(d["configuration"]["mount_count"], 0);
  EXPECT_EQ(d["metrics"], (json{{"status", "unavailable"},
                                {"reason", "Container is not running; live metrics are not sampled"}}));
  EXPECT_EQ(d["children"], (json{{"status", "unavailable"},
                                 {"reason",
                                  "Container is stopped. Nested Podman cannot be queried without starting it; no "
                                  "start was requested."}}));
  EXPECT_EQ(d["scope"], "Default rootful Podman store inside each running parent; rootless stores are not enumerated");
  EXPECT_EQ(podman_calls(), (std::vector<Args>{{"container", "inspect", id}, {"container", "inspect", "--size", id}}));

  const auto calls = host_->sim().calls();
  for (const json& call : calls) {
    EXPECT_FALSE(call["env"].contains("INVOCATION_ID")) << call.dump();
    EXPECT_EQ(call["env"].value("TMPDIR", ""), "/tmp/details-tmp") << call.dump();
  }
}

TEST_F(ContainerDetails, RunningTargetSamplesMetricsAndListsInsideItself) {
  const std::string id = container("busy", true);
  host_->sim().add_hook(
      Hook("podman", {"stats"}).exit(0, R"([{"CPUPerc":"2.5%","MemUsage":"1MB / 2MB","NetIO":"0B / 0B","BlockIO":"1kB / 0B"}])"));
  const json reply = details(json::array({id}));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const json& d = reply["data"];
  EXPECT_EQ(d["state"], "running");
  EXPECT_EQ(d["metrics"], (json{{"status", "observed"},
                                {"data",
                                 {{{"cpu_percent", "2.5%"},
                                   {"mem_usage", "1MB / 2MB"},
                                   {"net_io", "0B / 0B"},
                                   {"block_io", "1kB / 0B"}}}}}));
  // No Podman inside the target: its store cannot be listed.
  EXPECT_EQ(d["children"], (json{{"status", "unavailable"}, {"reason", kUnavailable}}));
  EXPECT_EQ(d["presentation"], "container");
  EXPECT_EQ(podman_calls(), (std::vector<Args>{{"container", "inspect", id},
                                               {"container", "inspect", "--size", id},
                                               {"stats", "--no-stream", "--format", "json", id},
                                               exec_in(id, {"ps", "--all", "--format", "json"})}));
}

TEST_F(ContainerDetails, NestedTargetIsReachedThroughItsParents) {
  const std::string parent = container("outer", true);
  const std::string target(64, 'b');
  host_->sim().add_hook(Hook("podman", exec_in(parent, {"container", "inspect", target}))
                            .exit(0, inspect_doc(target, true).dump()));
  host_->sim().add_hook(Hook("podman", exec_in(parent, {"container", "inspect", "--size", target}))
                            .exit(0, json::array({{{"SizeRw", 4096}, {"SizeRootFs", 1 << 20}}}).dump()));
  host_->sim().add_hook(Hook("podman", exec_in(parent, {"stats"})).exit(0, R"([{"cpu":"1%"}])"));
  const json listing = json::array({{{"Id", "c1"}, {"Names", {"plain"}}, {"State", "running"}, {"Labels", nullptr}},
                                    {{"Id", "c2"}, {"Image", "brick"}, {"Labels", {{"org.tolven.brick", "core"}}}}});
  host_->sim().add_hook(Hook("podman", exec_in(parent, exec_in(target, {"ps"}))).exit(0, listing.dump()));

  const json reply = details(json::array({parent, target}));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const json& d = reply["data"];
  EXPECT_EQ(d["observation_source"], "Podman inside the parent container; not host-attested");
  EXPECT_EQ(d["container_path"], json::array({parent, target}));
  EXPECT_EQ(d["name"], "nested-one");
  EXPECT_EQ(d["configuration"]["image"], "localhost/inner:latest");
  EXPECT_EQ(d["configuration"]["privileged"], true);
  EXPECT_TRUE(d["configuration"]["hostname"].is_null());
  EXPECT_EQ(d["storage"]["writable_layer_bytes"], 4096);
  EXPECT_EQ(d["storage"]["rootfs_bytes"], 1 << 20);
  EXPECT_EQ(d["metrics"], (json{{"status", "unavailable"}, {"reason", "Podman metric schema is unsupported"}}));
  EXPECT_EQ(d["children"]["status"], "observed");
  EXPECT_EQ(d["children"]["data"][1], (json{{"Id", "c2"},
                                            {"Names", nullptr},
                                            {"Image", "brick"},
                                            {"State", nullptr},
                                            {"tolven_brick", "core"}}));
  EXPECT_EQ(d["presentation"], "tolven_universe");
  EXPECT_EQ(d["classification_basis"], "Observed org.tolven.brick labels in nested inventory; not a certification");
  EXPECT_EQ(podman_calls().back(), exec_in(parent, exec_in(target, {"ps", "--all", "--format", "json"})));
  EXPECT_EQ(podman_calls().size(), 4u);
}

TEST_F(ContainerDetails, FirstInspectionDecidesTheWholeReport) {
  const std::string parent = container("outer", true);
  const std::string target(64, 'c');
  struct Case {
    Hook hook;
    std::string error;
  };
  const Case cases[] = {
      {Hook("podman", exec_in(parent, {"container", "inspect"})).exit(0, "[]"), "Container not found"},
      {Hook("podman", exec_in(parent, {"container", "inspect"})).exit(0, inspect_doc(std::string(64, 'd'), true).dump()),
       "Observed container identity mismatch"},
      {Hook("podman", exec_in(parent, {"container", "inspect"})).exit(125, "", "Error: no such container\n"),
       kUnavailable},
  };
  for (const auto& c : cases) {
    host_->sim().clear_hooks();
    host_->sim().add_hook(c.hook);
    const json reply = details(json::array({parent, target}));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], c.error);
  }
}

TEST_F(ContainerDetails, OutputIsCappedOnEveryByteRead) {
  const std::string id = container("chatty", false);
  // "[" + white space + "]": a valid, empty answer of exactly the limit, then
  // one byte more.
  constexpr long kBlocks = 4095;
  auto padded = [&](long extra) {
    return Hook("podman", {"container", "inspect", id})
        .print("stdout", "[" + std::string(1022, ' '))
        .print("stdout", std::string(1024, ' '), kBlocks)
        .print("stdout", std::string(static_cast<std::size_t>(extra), ' ') + "]")
        .exit(0);
  };
  host_->sim().add_hook(padded(0));
  EXPECT_EQ(details(json::array({id}))["error"], "Container not found");
  host_->sim().clear_hooks();
  host_->sim().add_hook(padded(1));
  EXPECT_EQ(details(json::array({id}))["error"], "Observation exceeds size limit");
}

TEST_F(ContainerDetails, HungPodmanIsKilledAfterItsBound) {
  const std::string id = container("stuck", false);
  // TERM after 10 s is ignored; the KILL 2 s later ends it.
  host_->sim().add_hook(Hook("podman", {"container", "inspect", id}).hang(true));
  const auto started = std::chrono::steady_clock::now();
  const json reply = details(json::array({id}));
  EXPECT_EQ(reply["error"], kUnavailable);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(ContainerDetailsRealPodman, ReportsARunningAndAStoppedContainer) {
  if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
  if (auto why = RealPodman::prepare()) GTEST_SKIP() << *why;
  HostOptions options;
  options.name = "details-real";
  options.real_podman = true;
  options.env = {{"CONTAINERS_CONF", RealPodman::conf_path()}};
  Host host(options);
  ASSERT_TRUE(host.ok()) << host.setup_error();
  ASSERT_TRUE(host.start()) << host.stderr_text();

  const std::string running_name = "zandrel-details-running", stopped_name = "zandrel-details-stopped";
  RealPodman::remove(running_name);
  RealPodman::remove(stopped_name);
  const std::string running = RealPodman::container(running_name, true);
  const std::string stopped = RealPodman::container(stopped_name, false);

  json reply = host.request({{"operation", "container_details"}, {"container_path", {running}}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  json d = reply["data"];
  EXPECT_EQ(d["name"], running_name);
  EXPECT_EQ(d["state"], "running");
  EXPECT_EQ(d["configuration"]["network_mode"], "none");
  EXPECT_EQ(d["configuration"]["image"], kRealImage);
  EXPECT_TRUE(d["storage"]["rootfs_bytes"].is_number_integer()) << d["storage"].dump();
  ASSERT_EQ(d["metrics"]["status"], "observed") << d["metrics"].dump();
  EXPECT_FALSE(d["metrics"]["data"][0]["cpu_percent"].is_null());
  EXPECT_FALSE(d["metrics"]["data"][0]["mem_usage"].is_null());
  // busybox has no Podman inside.
  EXPECT_EQ(d["children"]["reason"], kUnavailable);
  EXPECT_EQ(d["presentation"], "container");

  host.sim().clear_calls();
  reply = host.request({{"operation", "container_details"}, {"container_path", {stopped}}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["state"], "created");
  EXPECT_EQ(reply["data"]["metrics"]["status"], "unavailable");
  EXPECT_EQ(host.sim().calls().size(), 2u);

  reply = host.request({{"operation", "container_details"}, {"container_path", {std::string(64, 'e')}}});
  EXPECT_EQ(reply["error"], kUnavailable) << "real Podman exits non-zero for an unknown ID";

  RealPodman::remove(running_name);
  RealPodman::remove(stopped_name);
}

}  // namespace
}  // namespace zandrel::integration
