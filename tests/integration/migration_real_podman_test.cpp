// The migration preflight against this machine's real Podman (behind the
// simulated host's logging front) and the machine's own files at the runtime
// kit's paths: the report names exactly the blockers this machine has, each
// checked against what the test observes itself, and changes nothing.
#include "migration_support.h"
#include "real_podman_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace zandrel::integration {
namespace {

namespace fs = std::filesystem;

class MigrationRealPodman : public RealPodmanHost {
 protected:
  void SetUp() override {
    testhost::HostOptions options = testhost::HostOptions::named("migration-real");
    options.machine_runtime_kit = true;
    start_host(options);
  }
  void TearDown() override {
    if (!universe_.empty()) RealPodman::remove(name_of(universe_));
  }

  std::string real(const std::vector<std::string>& args) {
    auto done = RealPodman::run(args);
    EXPECT_TRUE(done.status.success()) << json(args).dump() << ": " << done.err;
    return std::string(trim(done.out));
  }
  // The blockers this machine's file at a kit path earns, as the test sees it.
  std::vector<std::string> kit_blockers(const std::string& path, const std::string& test_kit_file) {
    const std::string qualified = host::sha256((host_->kit_file(test_kit_file)).string()).value();
    auto observed = host::sha256(path);
    if (!observed) return {path + " is unavailable: sha256sum failed for " + path};
    if (*observed == qualified) return {};
    return {path + " sha256 " + *observed + " differs from the qualified " + qualified};
  }
  // What the shim answers when the test itself runs it.
  static bool shim_answers(const std::string& argument, const std::string& needle) {
    Command cmd("/opt/zandrel-vzcriu-kit/bin/criu", {argument});
    auto done = run(cmd);
    return done && done->status.success() && (done->out + done->err).find(needle) != std::string::npos;
  }

  std::string universe_;
};

TEST_F(MigrationRealPodman, APreflightReportsTheBlockersThisMachineReallyHas) {
  universe_ = RealPodman::fresh_uuid();
  const std::string name = name_of(universe_);
  json created = ok(create_request("real-create-" + universe_.substr(0, 8), universe_, image_));
  ok(start_request("real-start-" + universe_.substr(0, 8), universe_, 0));
  const std::string id = created.value("container_id", std::string());
  ASSERT_EQ(id.size(), 64u);
  const std::string host_uuid = ok(json{{"operation", "identity"}}).value("host_uuid", std::string());

  json request = journaled("migration_preflight", "real-preflight-" + universe_.substr(0, 8), universe_);
  request["container_id"] = id;
  request["image"] = image_;
  request["source_host_uuid"] = host_uuid;
  request["destination_host_uuid"] = kOther;
  const json report = ok(request);
  const json& facts = report["facts"];

  // What the test sees of this machine, on its own.
  std::vector<std::string> expected;
  for (const auto& [path, kit] :
       std::vector<std::pair<std::string, std::string>>{{"/usr/lib/zandrel-vzcriu/criu", "criu"},
                                                        {"/usr/bin/zandrel-vzcriu", "zandrel-vzcriu"},
                                                        {"/opt/zandrel-vzcriu-kit/bin/criu", "kit-criu"}}) {
    for (auto& blocker : kit_blockers(path, kit)) expected.push_back(blocker);
    auto observed = host::sha256(path);
    EXPECT_EQ(facts["runtime"]["sha256"][path], observed ? json(*observed) : json(nullptr)) << path;
  }
  if (!shim_answers("--version", "v3.15.5.3")) expected.push_back("private runtime does not report v3.15.5.3");
  if (!shim_answers("check", "")) expected.push_back("private runtime `criu check` failed");
  // Podman's cgroupfs manager names its own cgroup, not a systemd libpod scope.
  const std::string cgroup = real({"container", "inspect", "--format", "{{.State.CgroupPath}}", name});
  const bool libpod_scope = cgroup.rfind("/machine.slice/libpod-", 0) == 0;
  if (!libpod_scope) expected.push_back("container cgroup is not an observable Podman libpod scope");
  const json& space = facts["space"];
  ASSERT_TRUE(space.is_object()) << facts.dump();
  const std::uint64_t required = space["required_bytes"];
  for (const std::string& path : {(host_->state_dir() / "migrations").string(), std::string(kGraphRoot)}) {
    const json& seen = space["space_observations"][path];
    ASSERT_EQ(seen["known"], true) << path << ": " << seen.dump();
    const std::uint64_t available = seen["available_bytes"];
    if (available < required)
      expected.push_back(std::to_string(available) + " bytes available under " + path + ", " +
                         std::to_string(required) + " required");
  }
  for (const json& blocker : report["blockers"]) std::printf("[ blocker  ] %s\n", blocker.get<std::string>().c_str());
  EXPECT_EQ(report["blockers"], json(expected));
  EXPECT_EQ(report["compatible"], expected.empty());
  // This machine has no packaged runtime and no systemd libpod scopes: the
  // report must say so rather than pass.
  EXPECT_FALSE(expected.empty());
  EXPECT_FALSE(libpod_scope) << cgroup;

  EXPECT_EQ(facts["container"]["container_id"], id);
  EXPECT_EQ(facts["container"]["running"], true);
  EXPECT_EQ(facts["network_mode"], "none");
  EXPECT_EQ(facts["processes"], nullptr);
  EXPECT_EQ(space["required_bytes"], 67108864 + 0 + space["writable_layer_bytes"].get<std::uint64_t>());
  EXPECT_EQ(space["writable_layer_bytes"],
            std::stoull(real({"container", "inspect", "--size", "--format", "{{.SizeRw}}", name})));
  EXPECT_EQ(facts["runtime"]["podman_version"], real({"--version"}));
  EXPECT_EQ(facts["runtime"]["kernel"], std::string(trim(read_file("/proc/sys/kernel/osrelease").value())));
  EXPECT_EQ(real({"container", "inspect", "--format", "{{.State.Status}}", name}), "running");
  EXPECT_FALSE(fs::exists(host_->state_dir() / "migrations" / ("real-preflight-" + universe_.substr(0, 8))));
}

}  // namespace
}  // namespace zandrel::integration
