// Real-Podman setup shared by the observation tests: a containers.conf this
// machine's Podman can run containers with, a local image imported from the
// static busybox (never pulled), and container helpers that run the real
// Podman directly.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "fixture/host.h"

namespace zandrel::integration {

inline constexpr const char* kRealImage = "localhost/zandrel-integration-busybox:latest";

class RealPodman {
 public:
  // Why real Podman cannot be used here, or nothing once it is ready.
  static std::optional<std::string> prepare() {
    if (::geteuid() != 0) return "real Podman tests need root";
    for (const char* tool : {"/usr/bin/podman", "/bin/busybox", "/usr/bin/tar"})
      if (::access(tool, X_OK) != 0) return std::string(tool) + " is unavailable";
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "zandrel-integration-real-podman";
    fs::create_directories(dir);
    std::ofstream(conf_path()) << "[containers]\ndefault_ulimits = []\n[engine]\nruntime = \"runc\"\n";
    if (run({"image", "exists", kRealImage}).status.success()) return std::nullopt;
    const fs::path root = dir / "rootfs";
    fs::create_directories(root / "bin");
    fs::copy_file("/bin/busybox", root / "bin/busybox", fs::copy_options::overwrite_existing);
    for (const char* tool : {"sh", "sleep"}) {
      std::error_code ec;
      fs::create_symlink("busybox", root / "bin" / tool, ec);
    }
    const std::string tarball = (dir / "rootfs.tar").string();
    auto tar = zandrel::run(Command("/usr/bin/tar", {"-cf", tarball, "-C", root.string(), "."}));
    if (!tar || !tar->status.success()) return "cannot pack the busybox root";
    auto imported = run({"import", "--change", "CMD [\"/bin/sleep\", \"1000000\"]", tarball, kRealImage});
    if (!imported.status.success()) return "podman import failed: " + imported.err;
    return std::nullopt;
  }

  static std::string conf_path() {
    return (std::filesystem::temp_directory_path() / "zandrel-integration-real-podman" / "containers.conf").string();
  }

  // Runs the real Podman directly with this machine's configuration.
  static Completed run(const std::vector<std::string>& args) {
    Command cmd("/usr/bin/podman", args);
    cmd.set("CONTAINERS_CONF", conf_path());
    auto done = zandrel::run(cmd);
    return done ? *done : Completed{WaitStatus{1 << 8}, "", done.error().message};
  }

  // Creates (and optionally starts) a container; returns its 64-hex ID.
  static std::string container(const std::string& name, bool start) {
    auto created = run({"create", "--pull=never", "--network=none", "--name", name, kRealImage});
    EXPECT_TRUE(created.status.success()) << created.err;
    std::string id = created.out.substr(0, created.out.find('\n'));
    if (start) {
      EXPECT_TRUE(run({"start", name}).status.success());
    }
    return id;
  }

  static void remove(const std::string& name) { run({"rm", "--force", "--time", "0", name}); }

  // A universe UUID no earlier run left behind in the machine's one store.
  static std::string fresh_uuid() {
    auto text = read_file("/proc/sys/kernel/random/uuid");
    return text ? std::string(trim(*text)) : std::string("5e1f0000-0000-4000-8000-000000000077");
  }
};

// A simulated host in front of this machine's real Podman, its daemon
// started, and the local image's reference as requests name it.
class RealPodmanHost : public ::testing::Test {
 protected:
  // Skips the test when real Podman cannot be used here.
  void start_host(testhost::HostOptions options) {
    if (auto why = testhost::Host::unavailable_reason()) GTEST_SKIP() << *why;
    if (auto why = RealPodman::prepare()) GTEST_SKIP() << *why;
    auto id = RealPodman::run({"image", "inspect", "--format", "{{.Id}}", kRealImage});
    ASSERT_TRUE(id.status.success()) << id.err;
    image_ = "sha256:" + std::string(trim(id.out));
    options.real_podman = true;
    options.env.emplace_back("CONTAINERS_CONF", RealPodman::conf_path());
    host_ = std::make_unique<testhost::Host>(options);
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    ASSERT_TRUE(host_->start()) << host_->stderr_text();
  }

  json reply(const json& request) { return host_->request(request); }
  json ok(const json& request) {
    json r = reply(request);
    EXPECT_EQ(r.value("ok", false), true) << request.dump() << "\n -> " << r.dump();
    return r.value("data", json::object());
  }

  std::unique_ptr<testhost::Host> host_;
  std::string image_;
};

}  // namespace zandrel::integration
