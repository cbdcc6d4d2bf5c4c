// The daemon's only exits are its fatal errors; one of them, a failing
// accept, is provoked here after a mix of requests, through a descriptor limit
// lowered from outside. The exit must be the error line with status 1, and in
// a sanitizer build the leak check that runs at a normal exit then covers
// everything the serving daemon allocated (a killed daemon never checks).

#include "common/json.h"
#include "fixture/host.h"
#include "shared_names.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace zandrel {
namespace {

namespace fs = std::filesystem;
using testhost::Host;

json journaled(const std::string& operation, const std::string& id, json fields = json::object()) {
  fields["operation"] = operation;
  fields["operation_id"] = id;
  fields["universe_uuid"] = kUniverse;
  fields["authorization_ref"] = "exit";
  return fields;
}

// The lowest descriptor number `pid` does not use: with the limit there,
// the process can open nothing more.
rlim_t lowest_free_descriptor(pid_t pid) {
  std::set<rlim_t> used;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    used.insert(std::stoul(entry.path().filename().string()));
  rlim_t n = 0;
  while (used.count(n)) ++n;
  return n;
}

TEST(DaemonExit, AnAcceptFailureEndsTheDaemonWithStatusOneAndNoLeak) {
  if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
  Host host(testhost::HostOptions::named("exit"));
  ASSERT_TRUE(host.ok()) << host.setup_error();
  ASSERT_TRUE(host.start()) << host.stderr_text();
  const std::string image = host.import_image("localhost/busybox");
  ASSERT_EQ(image.size(), 64u);

  // A mix that runs most of the serving code: reports, the log, refusals,
  // framing faults, and journaled operations with their Podman calls.
  json created = host.request(
      journaled("create", "create-1", {{"image", "sha256:" + image}, {"command", {"/bin/sleep", "1000"}}}));
  ASSERT_EQ(created["ok"], true) << created;
  const std::string container = created["data"]["container_id"];
  for (const json& req :
       {journaled("start", "start-1", {{"observe_seconds", 0}}),
        journaled("create", "create-1", {{"image", "sha256:" + image}, {"command", {"/bin/sleep", "1000"}}}),
        journaled("stop", "stop-1", {{"timeout_seconds", 0}, {"on_timeout", "kill"}}), journaled("delete", "delete-1"),
        journaled("start", "start-2", {{"observe_seconds", "x"}}), json{{"operation", "inventory"}},
        json{{"operation", "host_resource_metrics"}},
        json{{"operation", "container_details"}, {"container_path", {container}}}, json{{"operation", "observations"}},
        json{{"operation", "capabilities"}}, json{{"operation", "identity"}}, json{{"operation", 7}}}) {
    json reply = host.request(req);
    EXPECT_TRUE(reply.contains("ok")) << req << " -> " << reply;
  }
  for (const char* raw : {"{", "\n", "[[[[]]]]\n", ""}) host.send_raw(raw);

  const pid_t daemon = host.daemon_pid();
  ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon) + "/exe").filename(), "zandreld");
  const rlim_t limit = lowest_free_descriptor(daemon);
  const rlimit lowered{limit, limit};
  ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);
  host.send_raw("{\"operation\":\"identity\"}\n");

  Host::Exit exit = host.wait_exit();
  const std::string err = host.stderr_text();
  EXPECT_TRUE(exit.exited) << "signal " << exit.signal << "\n" << err;
  EXPECT_EQ(exit.code, 1) << err;
  EXPECT_NE(err.find("\nError: "), std::string::npos) << err;
  EXPECT_NE(err.find("accept on"), std::string::npos) << err;
  EXPECT_EQ(err.find("LeakSanitizer"), std::string::npos) << err;
}

}  // namespace
}  // namespace zandrel
