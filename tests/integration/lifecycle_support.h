// A simulated host with a local image and a running daemon, and the requests
// of the universe lifecycle: what the lifecycle tests share.
#pragma once

#include "common/json.h"
#include "common/sqlite.h"
#include "fixture/host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace zandrel::integration {

using testhost::Hook;
using testhost::Host;

// The n-th universe UUID of a test.
inline std::string universe(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "5e1f0000-0000-4000-8000-%012d", n);
  return text;
}
inline std::string name_of(const std::string& universe_uuid) { return "zandrel-" + universe_uuid; }

// The time bound the daemon puts on a Podman call: `timeout`, its TERM, and a
// KILL 5 s later.
inline std::vector<std::string> bound(int seconds) {
  return {"/usr/bin/timeout", "--signal=TERM", "--kill-after=5", std::to_string(seconds)};
}

inline json journaled(const char* operation, const std::string& operation_id, const std::string& universe_uuid) {
  return json{{"operation", operation},
              {"operation_id", operation_id},
              {"universe_uuid", universe_uuid},
              {"authorization_ref", "lifecycle test"}};
}
inline json create_request(const std::string& op, const std::string& u, const std::string& image,
                           const std::vector<std::string>& command = {"/bin/sleep", "1000000"}) {
  json r = journaled("create", op, u);
  r["image"] = image;
  r["command"] = command;
  return r;
}
inline json clone_request(const std::string& op, const std::string& target, const std::string& source) {
  json r = journaled("clone", op, target);
  r["source_uuid"] = source;
  return r;
}
inline json start_request(const std::string& op, const std::string& u, int observe_seconds = 0) {
  json r = journaled("start", op, u);
  r["observe_seconds"] = observe_seconds;
  return r;
}
inline json stop_request(const std::string& op, const std::string& u, int timeout_seconds = 5,
                         const char* on_timeout = "kill") {
  json r = journaled("stop", op, u);
  r["timeout_seconds"] = timeout_seconds;
  r["on_timeout"] = on_timeout;
  return r;
}
inline json delete_request(const std::string& op, const std::string& u) { return journaled("delete", op, u); }

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
    testhost::HostOptions options;
    options.name = "lifecycle";
    host_ = std::make_unique<Host>(options);
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    const std::string id = host_->import_image("localhost/universe-base:1");
    ASSERT_EQ(id.size(), 64u);
    image_ = "sha256:" + id;
    ASSERT_TRUE(host_->start()) << host_->stderr_text();
  }

  Host& host() { return *host_; }
  testhost::SimControl& sim() { return host_->sim(); }
  const std::string& image() const { return image_; }

  // The data of a verified reply (the test fails otherwise).
  json ok(const json& request) {
    json reply = host().request(request);
    EXPECT_EQ(reply.value("ok", false), true) << request.dump() << "\n -> " << reply.dump();
    return reply.value("data", json());
  }
  // The reply of a refused request (the test fails when it succeeded).
  json refused(const json& request) {
    json reply = host().request(request);
    EXPECT_EQ(reply.value("ok", true), false) << request.dump() << "\n -> " << reply.dump();
    return reply;
  }
  std::string refusal(const json& request) { return refused(request).value("error", std::string()); }

  // An owned universe: created, and started when asked.
  json make_universe(const std::string& u, bool running = false) {
    json made = ok(create_request("create-" + u, u, image()));
    if (running) ok(start_request("start-" + u, u));
    return made;
  }

  // Changes the simulated world directly, without the call log or hooks.
  Host::Run world(const std::vector<std::string>& podman_args) {
    std::vector<std::string> argv{"/usr/bin/podman", "--sim-control"};
    argv.insert(argv.end(), podman_args.begin(), podman_args.end());
    return host().run_in_host(argv);
  }
  // Podman's inspect document of a container, read without the call log.
  json inspect_doc(const std::string& name) {
    auto run = world({"container", "inspect", name});
    auto docs = parse_json(run.out);
    return docs.ok() && docs->is_array() && !docs->empty() ? (*docs)[0] : json();
  }
  json status_of(const std::string& name) {
    auto record = sim().container(name);
    return record ? (*record)["status"] : json("absent");
  }
  // The simulated store's images.
  json store_images() { return sim().podman_state().value("images", json::array()); }

  // Podman calls made since the log was last cleared, as argument lists.
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out;
    for (const json& call : sim().calls()) out.push_back(call["args"].get<std::vector<std::string>>());
    return out;
  }
  size_t count(const std::vector<std::string>& prefix) { return sim().count_calls(prefix); }

  db::Connection state() {
    auto db = db::Connection::open((host().state_dir() / "state.sqlite").string());
    EXPECT_TRUE(db.ok());
    return std::move(db).value();
  }
  void sql(const std::string& statement) {
    auto db = state();
    auto done = db.exec(statement);
    ASSERT_TRUE(done.ok()) << statement << ": " << (done.ok() ? "" : done.error().message);
  }

  std::unique_ptr<Host> host_;
  std::string image_;
};

}  // namespace zandrel::integration
