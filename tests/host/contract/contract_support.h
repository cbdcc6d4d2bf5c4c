// The Podman contract: the same scenarios against the simulator and against the
// machine's real Podman, checking on both sides exactly what the daemon reads
// (members, their types and states, timestamps, exit codes, warnings). Where the
// two disagree, the simulator is wrong. This header holds what every contract
// file shares: one fixture, run once per side.
//
// The real side uses Debian's Podman with runc through a containers.conf given
// by CONTAINERS_CONF (no default ulimits: this machine lacks CAP_SYS_RESOURCE),
// and a local image imported from a tarball of a busybox-static root; nothing is
// pulled, and everything a test makes is removed.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "common/control_files.h"
#include "common/proc_util.h"
#include "fixture/host.h"

namespace zandrel::testhost::contract {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

inline std::string last_line(const std::string& text) {
  std::string t = trimmed(text);
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

inline bool hex64(const json& v) {
  return v.is_string() && std::regex_match(v.get<std::string>(), std::regex("[0-9a-f]{64}"));
}

// "2024-02-29T12:34:56.123456789Z": the shape the daemon's timestamp reader needs.
inline bool utc_timestamp(const json& v) {
  return v.is_string() &&
         std::regex_match(v.get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)"));
}

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// `text` as a regular expression that matches only itself.
inline std::string escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

class PodmanContract : public ::testing::TestWithParam<bool> {
 protected:
  bool real() const { return GetParam(); }

  void SetUp() override {
    if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
    if (real()) {
      if (auto why = real_podman_unavailable()) GTEST_SKIP() << *why;
    }
    HostOptions options;
    options.name = real() ? "contract-real" : "contract-sim";
    options.real_podman = real();
    host_ = std::make_unique<Host>(options);
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    universe_ = sim::random_hex64();
    universe_ = universe_.substr(0, 8) + "-" + universe_.substr(8, 4) + "-" + universe_.substr(12, 4) + "-" +
                universe_.substr(16, 4) + "-" + universe_.substr(20, 12);
    name_ = "zandrel-" + universe_;
    if (real()) {
      conf_ = (host_->root() / "containers.conf").string();
      sim::overwrite_in_place(conf_, "[containers]\ndefault_ulimits = []\n[engine]\nruntime = \"runc\"\n");
      image_ = import_real_image();
      ASSERT_EQ(image_.size(), 64u) << "podman import failed";
    } else {
      image_ = host_->import_image("localhost/zandrel-contract:" + universe_.substr(0, 8), {}, {"/bin/sleep", "1000"});
      // A busybox sleep as a container's PID 1 ignores SIGTERM; the simulated
      // application is told to behave the same.
      host_->sim().set_container_options(name_, {{"ignore_term", true}});
    }
    images_made_.push_back(image_);
  }

  void TearDown() override {
    if (!host_ || !host_->ok()) return;
    for (const auto& name : containers_made_) podman({"rm", "--force", "--time", "0", name});
    for (auto it = images_made_.rbegin(); it != images_made_.rend(); ++it) podman({"image", "rm", "--force", *it});
  }

  static std::optional<std::string> real_podman_unavailable() {
    if (::access("/usr/bin/podman", X_OK) != 0) return "no Podman at /usr/bin/podman";
    if (::access("/bin/busybox", X_OK) != 0) return "no /bin/busybox for the test image";
    auto [status, out] = sim::run_output({"/usr/bin/podman", "--version"});
    if (status != 0 || out.find("podman version 4.") != 0) return "Podman 4.x is not usable here: " + out;
    return std::nullopt;
  }

  std::string import_real_image() {
    fs::path rootfs = host_->root() / "image-root";
    fs::create_directories(rootfs / "bin");
    fs::copy_file("/bin/busybox", rootfs / "bin/busybox");
    for (const char* applet : {"sh", "sleep", "true"}) fs::create_symlink("busybox", rootfs / "bin" / applet);
    std::string tarball = (host_->root() / "image.tar").string();
    sim::run_quietly({"/usr/bin/tar", "-C", rootfs.string(), "-cf", tarball, "."});
    auto r = podman({"import", tarball, "localhost/zandrel-contract:" + universe_.substr(0, 8)});
    std::string id = last_line(r.out);
    if (id.rfind("sha256:", 0) == 0) id = id.substr(7);
    return r.code == 0 ? id : "";
  }

  // Podman with the side's configuration and the `env` assignments
  // ("NAME=value"), run in `dir` when one is given.
  Host::Run podman(std::vector<std::string> args, const std::vector<std::string>& env = {},
                   const std::string& dir = "") {
    std::vector<std::string> argv = {"/usr/bin/env"};
    if (real()) argv.push_back("CONTAINERS_CONF=" + conf_);
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back("/usr/bin/podman");
    argv.insert(argv.end(), args.begin(), args.end());
    if (dir.empty()) return host_->run_in_host(argv);
    std::string script = "cd \"$1\" && shift && exec \"$@\"";
    argv.insert(argv.begin(), {"/bin/sh", "-c", script, "sh", dir});
    return host_->run_in_host(argv);
  }

  json ps_entry(const std::string& name) {
    auto r = podman({"ps", "--all", "--format", "json"});
    EXPECT_EQ(r.code, 0) << r.err;
    json list = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(list.is_array()) << r.out;
    for (const auto& e : list)
      if (e.contains("Names") && e["Names"].is_array() && e["Names"].size() == 1 && e["Names"][0] == name) return e;
    return json();
  }

  json inspect(const std::string& ref, bool size = false) {
    std::vector<std::string> args = {"container", "inspect"};
    if (size) args.push_back("--size");
    args.push_back(ref);
    auto r = podman(args);
    EXPECT_EQ(r.code, 0) << r.err;
    json docs = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(docs.is_array() && docs.size() == 1) << r.out;
    return docs.is_array() && !docs.empty() ? docs[0] : json();
  }

  json image_entry(const std::string& id) {
    json list = json::parse(podman({"images", "--all", "--format", "json"}).out, nullptr, false);
    for (const auto& e : list)
      if (e["Id"] == id) return e;
    return json();
  }

  std::string create(const std::string& name, const std::string& image_ref, std::vector<std::string> command,
                     const std::string& extra_label = "io.zandrel.test=yes") {
    std::vector<std::string> args = {"create",
                                     "--pull=never",
                                     "--network=none",
                                     "--name",
                                     name,
                                     "--label",
                                     "io.zandrel.universe=" + universe_,
                                     "--label",
                                     "io.zandrel.creation-operation=create-op",
                                     "--label",
                                     extra_label,
                                     image_ref};
    args.insert(args.end(), command.begin(), command.end());
    auto r = podman(args);
    containers_made_.push_back(name);
    EXPECT_EQ(r.code, 0) << r.err;
    return trimmed(r.out);
  }

  std::unique_ptr<Host> host_;
  std::string universe_, name_, image_, conf_;
  std::vector<std::string> containers_made_, images_made_;
};

}  // namespace zandrel::testhost::contract
