// Shared by the fixture's own tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture/host.h"

#define ZANDREL_REQUIRE_HOST()                                                            \
  do {                                                                                    \
    if (auto why = ::zandrel::testhost::Host::unavailable_reason()) GTEST_SKIP() << *why; \
  } while (0)

namespace zandrel::testhost::selftest {

using nlohmann::json;

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

inline HostOptions named(const std::string& name, const std::string& machine_id = "") {
  HostOptions options;
  options.name = name;
  options.machine_id = machine_id;
  return options;
}

inline HostOptions standin_options(const std::string& name) {
  HostOptions options;
  options.name = name;
  options.daemon = ZANDREL_TESTHOST_STANDIN_DAEMON;
  return options;
}

// A process that exists and is not a zombie (an orphan may wait to be reaped).
inline bool alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return false;
  return text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

// The PATH the daemon gives the runtime's commands: the packaged kit first.
inline const std::string kRuntimePath = "PATH=/opt/zandrel-vzcriu-kit/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A Podman command as the daemon runs a checkpoint or restore: in the
// transient scope `unit`, under its time bound, with the runtime PATH and the
// `env` assignments ("NAME=value") added.
inline std::vector<std::string> scoped(const std::string& unit, const std::vector<std::string>& podman_args,
                                       const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"/usr/bin/env", kRuntimePath};
  argv.insert(argv.end(), env.begin(), env.end());
  for (const char* a : {"/usr/bin/systemd-run", "--scope", "--quiet", "--collect"}) argv.push_back(a);
  argv.push_back("--unit=" + unit);
  for (const char* a : {"--", "/usr/bin/env", "-u", "INVOCATION_ID", "/usr/bin/timeout", "--signal=TERM",
                        "--kill-after=5", "300", "/usr/bin/podman"})
    argv.push_back(a);
  argv.insert(argv.end(), podman_args.begin(), podman_args.end());
  return argv;
}

// Podman, directly, with the runtime PATH and `env` assignments.
inline Host::Run podman(Host& host, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"/usr/bin/env", kRuntimePath};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back("/usr/bin/podman");
  argv.insert(argv.end(), args.begin(), args.end());
  return host.run_in_host(argv);
}

inline json inspect(Host& host, const std::string& ref) {
  json docs = json::parse(podman(host, {"container", "inspect", ref}).out, nullptr, false);
  return docs.is_array() && !docs.empty() ? docs[0] : json();
}

// A file of a process, read on the real host (the same /proc as inside).
inline std::string proc_file(int pid, const std::string& file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A NUL-separated /proc file (cmdline, environ) as its entries.
inline std::vector<std::string> proc_entries(int pid, const std::string& file) {
  std::vector<std::string> entries;
  std::stringstream in(proc_file(pid, file));
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

// A host with an image and a running container, for the tests of what
// Podman does to a container.
class RunningContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    ZANDREL_REQUIRE_HOST();
    host_ = std::make_unique<Host>(named(host_name()));
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    image_ = host_->import_image("localhost/base:latest");
    prepare();
    auto created = podman(*host_, {"create", "--pull=never", "--network=none", "--name", kName, "--label",
                                   "io.zandrel.universe=" + kUniverse, "--label",
                                   "io.zandrel.creation-operation=create-1", "sha256:" + image_});
    ASSERT_EQ(created.code, 0) << created.err;
    id_ = trimmed(created.out);
    auto started = podman(*host_, {"start", kName});
    ASSERT_EQ(started.code, 0) << started.err;
  }
  virtual std::string host_name() const { return "container"; }
  // Choices to make before the container is created.
  virtual void prepare() {}
  Host& host() { return *host_; }

  const std::string kUniverse = "6f1c1a7e-3a53-4c4e-9d1e-2b7f3c9a8d10";
  const std::string kName = "zandrel-" + kUniverse;
  std::unique_ptr<Host> host_;
  std::string image_, id_;
};

}  // namespace zandrel::testhost::selftest
