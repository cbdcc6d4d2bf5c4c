// container_details on a simulated host: path validation, what is asked of
// which Podman (host or nested through parents), what a stopped target is
// spared, metric aliases, the size cap and the time bound; and the same report
// against the machine's real Podman.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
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

// The one error text used when a Podman call fails, times out or is refused by Podman itself. It
// is compared with reply errors and with section reasons alike.
const std::string kUnavailable = "Podman observation unavailable or timed out; no workload start requested";

// Runs podman as root inside parent. The "--" ends exec's options before the container and its
// command.
Args exec_in(const std::string& parent, Args rest) {
  Args args{"exec", "--user", "0", "--", parent, "podman"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Podman's arguments as run through each of `parents` in turn, outermost first.
Args through(const std::vector<std::string>& parents, Args rest) {
  // Wraps from the innermost parent outwards, so the outermost exec comes first. For parents {a,b}
  // and {ps}, b gives exec … b podman ps, then a gives exec … a podman exec … b podman ps.
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) rest = exec_in(*it, std::move(rest));
  return rest;
}

// A one-element inspect answer with the given ID. It is used to fake an answer whose ID differs
// from the requested one.
json inspect_doc(const std::string& id, bool running) {
  return json::array({{{"Id", id},
                       {"Name", "nested-one"},
                       {"ImageName", "localhost/inner:latest"},
                       {"State", {{"Status", running ? "running" : "exited"}, {"Running", running}}},
                       {"HostConfig", {{"NetworkMode", "bridge"}, {"Privileged", true}}},
                       {"Mounts", json::array()}}});
}

// Picks the four fields that the report's metric entry is expected to carry from a sample read
// through the control path.
json metric(const json& sample) {
  return json{{"cpu_percent", sample["cpu_percent"]},
              {"mem_usage", sample["mem_usage"]},
              {"net_io", sample["net_io"]},
              {"block_io", sample["block_io"]}};
}

json child(const std::string& id, const std::string& name, const std::string& state, const json& brick) {
  return json{{"Id", id},
              {"Names", json::array({name})},
              {"Image", "localhost/inner:latest"},
              {"State", state},
              {"tolven_brick", brick}};
}

class ContainerDetails : public testing::Test {
 protected:
  // TMPDIR and INVOCATION_ID are given to the daemon so that later checks can see which of them
  // reach Podman. The base image must import with a 64-character ID.
  void SetUp() override {
    if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
    HostOptions options;
    options.name = "details";
    // The explorer keeps the daemon's TMPDIR and drops the invocation ID.
    options.env = {{"TMPDIR", "/tmp/details-tmp"}, {"INVOCATION_ID", "0123abcd"}};
    host_ = std::make_unique<Host>(options);
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    ASSERT_TRUE(host_->start()) << host_->stderr_text();
    ASSERT_EQ(host_->import_image("localhost/base:latest").size(), 64u);
  }

  // Podman reached through `parents` by the test's own hand: neither logged
  // nor hooked.
  Host::Run podman(const std::vector<std::string>& parents, const Args& args) {
    // --sim-control makes the simulated podman run the command without logging or hooks, so these
    // setup calls never appear in podman_calls().
    Args argv{"/usr/bin/podman", "--sim-control"};
    const Args chain = through(parents, args);
    argv.insert(argv.end(), chain.begin(), chain.end());
    return host_->run_in_host(argv);
  }

  // Parsing without exceptions returns a discarded value on bad output rather than throwing.
  json podman_json(const std::vector<std::string>& parents, const Args& args) {
    const auto run = podman(parents, args);
    EXPECT_EQ(run.code, 0) << run.err;
    return json::parse(run.out, nullptr, false);
  }

  // A container of the store reached through `parents` (the host's own when
  // empty); a nested store gets its image on first use. Each has a Podman of
  // its own inside, so any of them can be a parent.
  std::string container(const std::vector<std::string>& parents, const std::string& name, bool start,
                        Args create_flags = {}) {
    // Every container is marked as having a Podman inside, so any of them can be a parent.
    host_->sim().set_container_options(name, {{"podman_inside", true}});
    std::string image = "localhost/base:latest";
    if (!parents.empty()) {
      image = "localhost/inner:latest";
      // Imports the inner image only the first time a given innermost parent is used, as tracked
      // by stores_with_image_.
      if (stores_with_image_.insert(parents.back()).second) {
        const auto imported = podman(parents, {"sim-import-image", image, "--", "/bin/sleep", "1000000"});
        EXPECT_EQ(imported.code, 0) << imported.err;
      }
    }
    // --network=none is why the report's network_mode reads "none".
    Args create{"create", "--pull=never", "--network=none", "--name", name};
    create.insert(create.end(), create_flags.begin(), create_flags.end());
    create.push_back(image);
    const auto created = podman(parents, create);
    EXPECT_EQ(created.code, 0) << created.err;
    if (start) {
      const auto started = podman(parents, {"start", name});
      EXPECT_EQ(started.code, 0) << started.err;
    }
    // The first line of create's output is the new container's ID.
    return created.out.substr(0, created.out.find('\n'));
  }

  json details(const json& path) {
    return host_->request({{"operation", "container_details"}, {"container_path", path}});
  }

  // Only calls the simulator logged, which excludes this fixture's control-path calls.
  std::vector<Args> podman_calls() {
    std::vector<Args> out;
    for (const json& call : host_->sim().calls()) out.push_back(call["args"].get<Args>());
    return out;
  }

  std::unique_ptr<Host> host_;
  std::set<std::string> stores_with_image_;  // by the container that holds the store
};

TEST_F(ContainerDetails, RefusesBadPathsWithoutAskingPodman) {
  const std::string id(64, 'a');
  // IDs must be 64 lowercase hex characters and paths 1 to 4 deep. A non-string element is an
  // invalid ID, and uppercase or 12-character short IDs are refused.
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
  // Validation finishes before any Podman call is made.
  EXPECT_TRUE(podman_calls().empty());
}

TEST_F(ContainerDetails, StoppedTargetIsOnlyInspected) {
  const std::string id = container({}, "resting", false);
  const json reply = details(json::array({id}));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const json& d = reply["data"];
  EXPECT_EQ(d["presentation"], "container");
  EXPECT_EQ(d["observation_source"], "Host Podman");
  EXPECT_EQ(d["classification_basis"], "Observed default rootful nested Podman availability");
  EXPECT_EQ(d["id"], id);
  EXPECT_EQ(d["name"], "resting");
  // "created", because the container was never started.
  EXPECT_EQ(d["state"], "created");
  EXPECT_EQ(d["configuration"]["network_mode"], "none");
  EXPECT_EQ(d["configuration"]["mount_count"], 0);
  EXPECT_EQ(d["metrics"],
            (json{{"status", "unavailable"}, {"reason", "Container is not running; live metrics are not sampled"}}));
  EXPECT_EQ(d["children"], (json{{"status", "unavailable"},
                                 {"reason",
                                  "Container is stopped. Nested Podman cannot be queried without starting it; no "
                                  "start was requested."}}));
  EXPECT_EQ(d["scope"], "Default rootful Podman store inside each running parent; rootless stores are not enumerated");
  // A stopped target gets just the plain and the --size inspection: no stats, no exec.
  EXPECT_EQ(podman_calls(), (std::vector<Args>{{"container", "inspect", id}, {"container", "inspect", "--size", id}}));

  const auto calls = host_->sim().calls();
  // INVOCATION_ID is dropped from every Podman call, while TMPDIR is passed through unchanged.
  for (const json& call : calls) {
    EXPECT_FALSE(call["env"].contains("INVOCATION_ID")) << call.dump();
    EXPECT_EQ(call["env"].value("TMPDIR", ""), "/tmp/details-tmp") << call.dump();
  }
  // The explorer's own bound: 10 s, then 2 s of grace before the KILL.
  for (const Args& call : podman_calls())
    EXPECT_EQ(host_->sim().bound_of(call), (Args{"/usr/bin/timeout", "--signal=TERM", "--kill-after=2", "10"}));
}

TEST_F(ContainerDetails, RunningTargetIsSampledAndListsItsOwnStore) {
  const std::string id = container({}, "busy", true);
  // A container in busy's own store, left unstarted.
  const std::string inside = container({id}, "inside", false);
  // Sample and sizes are read through the control path, so they can be compared with the report
  // without adding logged calls.
  const json sample = podman_json({}, {"stats", "--no-stream", "--format", "json", id}).at(0);
  const json sized = podman_json({}, {"container", "inspect", "--size", id}).at(0);

  const json reply = details(json::array({id}));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const json& d = reply["data"];
  EXPECT_EQ(d["state"], "running");
  EXPECT_EQ(d["storage"]["writable_layer_bytes"], sized["SizeRw"]);
  EXPECT_EQ(d["storage"]["rootfs_bytes"], sized["SizeRootFs"]);
  EXPECT_TRUE(d["storage"]["available_bytes"].is_null());
  EXPECT_EQ(d["metrics"], (json{{"status", "observed"}, {"data", json::array({metric(sample)})}}));
  // The listing comes from the Podman inside the target, not from the host's.
  EXPECT_EQ(d["children"],
            (json{{"status", "observed"}, {"data", json::array({child(inside, "inside", "created", nullptr)})}}));
  // A running target whose nested Podman answers is presented as a nested universe.
  EXPECT_EQ(d["presentation"], "nested_universe");
  EXPECT_EQ(d["classification_basis"], "Observed default rootful nested Podman availability");
  // Four calls, in this order: inspect, inspect --size, stats, then ps inside the target.
  EXPECT_EQ(podman_calls(), (std::vector<Args>{{"container", "inspect", id},
                                               {"container", "inspect", "--size", id},
                                               {"stats", "--no-stream", "--format", "json", id},
                                               exec_in(id, {"ps", "--all", "--format", "json"})}));
}

TEST_F(ContainerDetails, OddMetricAndListingAnswersStayInsideTheReport) {
  const std::string id = container({}, "busy", true);
  const json unavailable = {{"status", "unavailable"}, {"reason", kUnavailable}};
  struct Case {
    std::vector<Hook> hooks;
    json metrics, children;
    std::string presentation;
  };
  // First case: Docker-style keys are mapped onto the report's names, and an exit of 127 makes the
  // listing unavailable. Second: unknown keys and a non-array listing are reported as unsupported
  // and invalid. Third: the --size hook stops the container, so stats and exec are refused.
  const Case cases[] = {
      // The Docker-compatible keys; a container without Podman inside, where the
      // exec fails as the OCI runtime reports a missing command.
      {{Hook("podman", {"stats"})
            .exit(0, R"([{"CPUPerc":"2.5%","MemUsage":"1MB / 2MB","NetIO":"0B / 0B","BlockIO":"1kB / 0B"}])"),
        Hook("podman", exec_in(id, {"ps"}))
            .exit(127, "",
                  "Error: runc: exec failed: unable to start container process: exec: \"podman\": "
                  "executable file not found in $PATH\n")},
       {{"status", "observed"},
        {"data", json::array({{{"cpu_percent", "2.5%"},
                               {"mem_usage", "1MB / 2MB"},
                               {"net_io", "0B / 0B"},
                               {"block_io", "1kB / 0B"}}})}},
       unavailable,
       "container"},
      {{Hook("podman", {"stats"}).exit(0, R"([{"cpu":"1%"}])"),
        Hook("podman", exec_in(id, {"ps"})).exit(0, R"({"containers":[]})")},
       {{"status", "unavailable"}, {"reason", "Podman metric schema is unsupported"}},
       {{"status", "unavailable"}, {"reason", "Invalid nested inventory"}},
       "container"},
      // Stopped between the inspection and the sample: Podman's own refusals
      // of the sample and of the exec. Last, as it leaves the container stopped.
      {{Hook("podman", {"container", "inspect", "--size"}).podman({"stop", "--time", "0", id})},
       unavailable,
       unavailable,
       "container"},
  };
  for (const auto& c : cases) {
    host_->sim().clear_hooks();
    for (const Hook& hook : c.hooks) host_->sim().add_hook(hook);
    const json reply = details(json::array({id}));
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    // Still "running": the first inspection happened before the hook stopped the container.
    EXPECT_EQ(reply["data"]["state"], "running");
    EXPECT_EQ(reply["data"]["metrics"], c.metrics) << c.hooks[0].to_json().dump();
    EXPECT_EQ(reply["data"]["children"], c.children) << c.hooks[0].to_json().dump();
    EXPECT_EQ(reply["data"]["presentation"], c.presentation) << c.hooks[0].to_json().dump();
  }
}

// outer, middle, inner and deepest make a path of the maximum depth, 4. brick sits in deepest's
// own store with an org.tolven.brick label.
TEST_F(ContainerDetails, DeepestTargetIsReachedThroughThreeParents) {
  const std::string outer = container({}, "outer", true);
  const std::string middle = container({outer}, "middle", true);
  const std::string inner = container({outer, middle}, "inner", true);
  const std::vector<std::string> parents = {outer, middle, inner};
  const std::string target = container(parents, "deepest", true, {"--label", "purpose=test"});
  const std::string brick =
      container({outer, middle, inner, target}, "brick", false, {"--label", "org.tolven.brick=core"});
  const json sample = podman_json(parents, {"stats", "--no-stream", "--format", "json", target}).at(0);
  const json sized = podman_json(parents, {"container", "inspect", "--size", target}).at(0);

  const json path = {outer, middle, inner, target};
  const json reply = details(path);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const json& d = reply["data"];
  EXPECT_EQ(d["observation_source"], "Podman inside the parent container; not host-attested");
  EXPECT_EQ(d["container_path"], path);
  EXPECT_EQ(d["id"], target);
  EXPECT_EQ(d["name"], "deepest");
  EXPECT_EQ(d["state"], "running");
  EXPECT_EQ(d["configuration"]["image"], "localhost/inner:latest");
  // The hostname is the first 12 characters of the ID.
  EXPECT_EQ(d["configuration"]["hostname"], target.substr(0, 12));
  EXPECT_EQ(d["storage"]["writable_layer_bytes"], sized["SizeRw"]);
  EXPECT_EQ(d["storage"]["rootfs_bytes"], sized["SizeRootFs"]);
  EXPECT_EQ(d["metrics"], (json{{"status", "observed"}, {"data", json::array({metric(sample)})}}));
  EXPECT_EQ(d["children"],
            (json{{"status", "observed"}, {"data", json::array({child(brick, "brick", "created", "core")})}}));
  // The brick label in the nested listing is what makes this a tolven_universe.
  EXPECT_EQ(d["presentation"], "tolven_universe");
  EXPECT_EQ(d["classification_basis"], "Observed org.tolven.brick labels in nested inventory; not a certification");
  // Every call for the target passes through its three parents. The listing passes through four,
  // the target included.
  EXPECT_EQ(podman_calls(),
            (std::vector<Args>{through(parents, {"container", "inspect", target}),
                               through(parents, {"container", "inspect", "--size", target}),
                               through(parents, {"stats", "--no-stream", "--format", "json", target}),
                               through({outer, middle, inner, target}, {"ps", "--all", "--format", "json"})}));
}

TEST_F(ContainerDetails, FirstInspectionDecidesTheWholeReport) {
  const std::string parent = container({}, "outer", true);
  const std::string idle = container({}, "idle", false);
  const std::string known = container({parent}, "known", true);
  // An ID that no store holds.
  const std::string absent(64, 'c');
  struct Case {
    std::vector<std::string> path;
    std::vector<Hook> hooks;
    std::string error;
  };
  // Podman's own refusals give kUnavailable. An empty answer gives "Container not found", and a
  // mismatching ID gives an identity mismatch.
  const Case cases[] = {
      // Podman's own refusals: an ID its store does not hold, an exec into a
      // parent that is not running.
      {{parent, absent}, {}, kUnavailable},
      {{idle, known}, {}, kUnavailable},
      // Answers only a misbehaving Podman gives.
      {{parent, known},
       {Hook("podman", exec_in(parent, {"container", "inspect"})).exit(0, "[]")},
       "Container not found"},
      {{parent, known},
       {Hook("podman", exec_in(parent, {"container", "inspect"}))
            .exit(0, inspect_doc(std::string(64, 'd'), true).dump())},
       "Observed container identity mismatch"},
  };
  for (const auto& c : cases) {
    host_->sim().clear_hooks();
    host_->sim().clear_calls();
    for (const Hook& hook : c.hooks) host_->sim().add_hook(hook);
    const json reply = details(c.path);
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["error"], c.error) << json(c.path).dump();
    // Each failure ends the report after the single first inspection through path[0].
    EXPECT_EQ(podman_calls(), (std::vector<Args>{exec_in(c.path[0], {"container", "inspect", c.path[1]})}));
  }
  // With nothing odd, the same nested target is reported.
  host_->sim().clear_hooks();
  EXPECT_EQ(details({parent, known})["data"]["id"], known);
}

TEST_F(ContainerDetails, OutputIsCappedOnEveryByteRead) {
  const std::string id = container({}, "chatty", false);
  // "[" + white space + "]": a valid, empty answer of exactly the limit, then
  // one byte more.
  constexpr long kBlocks = 4095;
  // "[" plus 1022 spaces makes 1023 bytes. 4095 blocks of 1024 add 4193280, and "]" brings the
  // total to 4194304, plus extra.
  auto padded = [&](long extra) {
    return Hook("podman", {"container", "inspect", id})
        .print("stdout", "[" + std::string(1022, ' '))
        .print("stdout", std::string(1024, ' '), kBlocks)
        .print("stdout", std::string(static_cast<std::size_t>(extra), ' ') + "]")
        .exit(0);
  };
  host_->sim().add_hook(padded(0));
  // At the limit the answer parses as an empty array, which means not found.
  EXPECT_EQ(details(json::array({id}))["error"], "Container not found");
  host_->sim().clear_hooks();
  host_->sim().add_hook(padded(1));
  // One byte over the limit is refused before any parsing.
  EXPECT_EQ(details(json::array({id}))["error"], "Observation exceeds size limit");
}

TEST_F(ContainerDetails, HungPodmanIsKilledAfterItsBound) {
  const std::string id = container({}, "stuck", false);
  // TERM after 10 s is ignored; the KILL 2 s later ends it.
  host_->sim().add_hook(Hook("podman", {"container", "inspect", id}).hang(true));
  const auto started = std::chrono::steady_clock::now();
  const json reply = details(json::array({id}));
  EXPECT_EQ(reply["error"], kUnavailable);
  // The reply cannot come before the 10 s bound has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(ContainerDetailsRealPodman, ReportsARunningAndAStoppedContainer) {
  if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
  if (auto why = RealPodman::prepare()) GTEST_SKIP() << *why;
  HostOptions options;
  options.name = "details-real";
  options.real_podman = true;
  // CONTAINERS_CONF points the daemon's Podman at RealPodman's configuration.
  options.env = {{"CONTAINERS_CONF", RealPodman::conf_path()}};
  Host host(options);
  ASSERT_TRUE(host.ok()) << host.setup_error();
  ASSERT_TRUE(host.start()) << host.stderr_text();

  const std::string running_name = "zandrel-details-running", stopped_name = "zandrel-details-stopped";
  // Removes containers left by earlier runs before creating them again.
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
  // After clear_calls, the stopped container gets exactly the two inspections.
  EXPECT_EQ(host.sim().calls().size(), 2u);

  reply = host.request({{"operation", "container_details"}, {"container_path", {std::string(64, 'e')}}});
  EXPECT_EQ(reply["error"], kUnavailable) << "real Podman exits non-zero for an unknown ID";

  // Removes both containers. This is not reached if an ASSERT above fails.
  RealPodman::remove(running_name);
  RealPodman::remove(stopped_name);
}

}  // namespace
}  // namespace zandrel::integration
