// The lifecycle against this machine's real Podman (behind the simulated
// host's logging front): the roads an operator takes, checked afterwards in
// what Podman itself lists.

#include "common/files.h"
#include "common/text.h"
#include "lifecycle_support.h"
#include "real_podman_support.h"

namespace zandrel::integration {
namespace {

// True when the entry's Names is an array holding `name`. A missing or non-array Names gives false
// instead of throwing.
bool names_hold(const json& entry, const std::string& name) {
  const json* names = member(entry, "Names");
  return names && names->is_array() && std::find(names->begin(), names->end(), json(name)) != names->end();
}

// Fixture that drives a host with a real Podman. Every universe and clone operation it hands out
// is recorded, so teardown can remove them.
class RealLifecycle : public RealPodmanHost {
 protected:
  void SetUp() override { start_host(testhost::HostOptions::named("lifecycle-real")); }
  // Cleanup runs even when assertions failed partway. Images are removed by their clone reference
  // with --force.
  void TearDown() override {
    for (const auto& u : made_) RealPodman::remove(name_of(u));
    for (const auto& op : clones_) RealPodman::run({"image", "rm", "--force", "localhost/zandrel-clone:" + op});
  }

  // The UUID is recorded before any request uses it, so teardown removes its container whatever
  // happens next.
  std::string universe_made() { return made_.emplace_back(RealPodman::fresh_uuid()); }
  // What `podman ps -a` and `podman images` list for these names.
  json listed_container(const std::string& name) {
    // `-a` includes stopped containers, so an exited universe is still found. Only deletion makes
    // it vanish.
    auto ps = RealPodman::run({"ps", "-a", "--format", "json"});
    auto list = parse_json(ps.out);
    if (list.ok() && list->is_array())
      for (const json& c : *list)
        if (names_hold(c, name)) return c;
    // Null means not listed, or the output did not parse. The tests compare against nullptr to
    // prove a container is gone.
    return nullptr;
  }
  json listed(const std::string& name, const char* key) {
    json c = listed_container(name);
    // An unlisted container or an absent key gives an empty json, which never equals a real value.
    return c.is_object() && c.contains(key) ? c[key] : json();
  }
  bool image_listed(const std::string& reference) {
    auto images = RealPodman::run({"images", "--format", "json"});
    auto list = parse_json(images.out);
    if (list.ok() && list->is_array())
      for (const json& i : *list)
        if (names_hold(i, reference)) return true;
    return false;
  }
  // Counts the Podman calls seen by the simulated host's logging front, which sits before the real
  // Podman.
  size_t count(const std::vector<std::string>& prefix) { return host_->sim().count_calls(prefix); }

  std::vector<std::string> made_, clones_;
};

TEST_F(RealLifecycle, CreateStartStopStartLeaveRunningDelete) {
  const std::string u = universe_made(), name = name_of(u);
  // Suffixing each operation ID with the first 8 characters of the UUID gives every test run
  // distinct IDs.
  json created = ok(create_request("real-create-" + u.substr(0, 8), u, image_));
  EXPECT_EQ(created["state"], "created");
  EXPECT_EQ(listed(name, "Id"), created["container_id"]);

  json started = ok(start_request("real-start-1-" + u.substr(0, 8), u, 1));
  EXPECT_EQ(started["action"], "started");
  EXPECT_EQ(started["application_outcome"], "running_when_observed");

  // The sleeping first process ignores SIGTERM: Podman escalates.
  json killed = ok(stop_request("real-stop-1-" + u.substr(0, 8), u, 1, "kill"));
  EXPECT_EQ(killed["action"], "stopped");
  EXPECT_EQ(killed["stop_signal"], "SIGTERM");
  // The process ignored SIGTERM past the 1 s timeout, so Podman's escalation is reported as
  // forced.
  EXPECT_EQ(killed["forced"], true);
  EXPECT_EQ(listed(name, "State"), "exited");

  EXPECT_EQ(ok(start_request("real-start-2-" + u.substr(0, 8), u, 0))["action"], "started");
  // With leave_running and a 1 s timeout, the signal is sent but not escalated, and the reply is
  // an error, not ok.
  json left = reply(stop_request("real-stop-2-" + u.substr(0, 8), u, 1, "leave_running"));
  EXPECT_EQ(left["error"],
            "Graceful stop did not complete within 1 s; container left running as requested by "
            "on_timeout=leave_running");
  EXPECT_EQ(left["details"]["stop_signal"], "SIGTERM");
  // leave_running sends SIGTERM through `kill --signal` exactly once, and real Podman still lists
  // the container as running.
  EXPECT_EQ(count({"kill", "--signal", "SIGTERM", name}), 1u);
  EXPECT_EQ(listed(name, "State"), "running");

  EXPECT_EQ(reply(delete_request("real-delete-1-" + u.substr(0, 8), u))["error"],
            "Refusing to delete: Container state running is not stopped; stop it explicitly first");
  // In kill mode with a 0 s timeout, this stop reports no forcing.
  EXPECT_EQ(ok(stop_request("real-stop-3-" + u.substr(0, 8), u, 0, "kill"))["forced"], false);
  json deleted = ok(delete_request("real-delete-2-" + u.substr(0, 8), u));
  EXPECT_EQ(deleted["absent"], true);
  EXPECT_EQ(listed_container(name), nullptr);
}

TEST_F(RealLifecycle, CreateStopCloneDeleteBoth) {
  const std::string s = universe_made(), t = universe_made();
  // The clone's image is named after its operation ID. Recording it before the clone lets teardown
  // remove the image even if the test fails.
  const std::string op = "real-clone-" + t.substr(0, 8), reference = "localhost/zandrel-clone:" + op;
  clones_.push_back(op);
  ok(create_request("real-create-" + s.substr(0, 8), s, image_));
  // The container was created but never started, so stop does nothing and says so.
  EXPECT_EQ(ok(stop_request("real-stop-" + s.substr(0, 8), s, 5, "kill"))["action"], "none_already_stopped");

  json cloned = ok(clone_request(op, t, s));
  EXPECT_EQ(cloned["snapshot_reused"], false);
  EXPECT_EQ(cloned["source_container_id"], listed(name_of(s), "Id"));
  EXPECT_TRUE(image_listed(reference));
  EXPECT_NE(listed_container(name_of(t)), nullptr);

  json target_deleted = ok(delete_request("real-delete-t-" + t.substr(0, 8), t));
  // Deleting the target removes the snapshot made for it.
  EXPECT_EQ(target_deleted["snapshot_images_removed"], json::array({cloned["snapshot_image"]}));
  EXPECT_EQ(target_deleted["snapshot_images_retained"], json::array());
  json source_deleted = ok(delete_request("real-delete-s-" + s.substr(0, 8), s));
  // The source's delete removes no snapshot, since the only one was made for the target and is
  // already gone.
  EXPECT_EQ(source_deleted["snapshot_images_removed"], json::array());
  EXPECT_EQ(listed_container(name_of(s)), nullptr);
  EXPECT_EQ(listed_container(name_of(t)), nullptr);
  EXPECT_FALSE(image_listed(reference));
}

}  // namespace
}  // namespace zandrel::integration
