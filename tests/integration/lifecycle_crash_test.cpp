// Crash and retry on the simulated host. For create, clone, start, stop and
// delete: an uninterrupted run is recorded first; then, for every Podman
// invocation of that run in turn, the daemon is SIGKILLed just before the
// invocation (which then never happens) or just after it, restarted, and the
// same request is repeated. The retry must verify with the uninterrupted
// result, leave the host as the uninterrupted run left it, and have run every
// changing Podman command exactly as often: no duplicate container or image,
// no second start or stop.

#include "crash_support.h"

#include <functional>
#include <map>

namespace zandrel::integration {
namespace {

// The universes and operation IDs of one crash point; k = 0 is the
// uninterrupted run.
struct Names {
  std::string target, source, op, prep;
  explicit Names(int k)
      : target(universe(1000 + k)), source(universe(5000 + k)), op(crash_id("op", k)), prep(crash_id("prep", k)) {}
  Renames to(const Names& other) const {
    return {{target, other.target}, {source, other.source}, {op, other.op}, {prep, other.prep}};
  }
};

// The Podman commands that change the world, and what a crash run did.
const std::vector<std::vector<std::string>> kChanges = {{"create"}, {"commit"}, {"start"},      {"stop"},
                                                        {"kill"},   {"rm"},     {"image", "rm"}};

struct Scenario {
  std::function<void(const Names&)> prepare;
  std::function<json(const Names&)> request;
  // Turns the result a retry legitimately gives after a crash past the
  // decisive invocation into the uninterrupted form; false when it is not one.
  std::function<bool(json&)> retry_shape = [](json&) { return false; };
};

class Crash : public LifecycleTest {
 protected:
  // The result with what differs from run to run left out and the names of
  // crash point `n` written as those of the uninterrupted run.
  static std::string comparable(json result, const Names& n) {
    for (const char* key : {"observed_at", "container_id", "started_at", "finished_at", "elapsed_ms", "snapshot_image",
                            "source_container_id"})
      result.erase(key);
    for (const char* key : {"snapshot_images_removed"})
      if (result.contains(key)) result[key] = result[key].size();
    return replaced(result.dump(), n.to(Names(0)));
  }

  // What the host holds for crash point `n`: the universes' containers and
  // the snapshot images made for them.
  json world_of(const Names& n) {
    json seen = json::object();
    seen["target"] = status_of(name_of(n.target));
    seen["source"] = status_of(name_of(n.source));
    int snapshots = 0;
    for (const json& i : store_images()) {
      const json& labels = i["labels"];
      if (labels.is_object() && (labels.value("io.zandrel.snapshot-for", "") == n.target)) ++snapshots;
    }
    seen["snapshots"] = snapshots;
    return seen;
  }

  std::map<std::string, size_t> changes(const std::vector<std::vector<std::string>>& log) {
    std::map<std::string, size_t> counted;
    for (const auto& change : kChanges)
      for (const auto& args : log)
        if (matches(change, args)) ++counted[change.back() == "rm" && change.size() == 2 ? "image rm" : change[0]];
    return counted;
  }

  void run(const char* what, const Scenario& scenario) {
    const Names first(0);
    scenario.prepare(first);
    sim().clear_calls();
    const json reference = ok(scenario.request(first));
    const auto reference_calls = calls();
    const std::string reference_result = comparable(reference, first);
    const json reference_world = world_of(first);
    const auto reference_changes = changes(reference_calls);
    ASSERT_FALSE(reference_calls.empty());

    int tried = 0, converged = 0, retry_shaped = 0, k = 0;
    for (size_t i = 0; i < reference_calls.size(); ++i) {
      for (const bool before : {true, false}) {
        const Names n(++k);
        ++tried;
        SCOPED_TRACE(std::string(what) + ": daemon killed " + (before ? "before" : "after") + " invocation " +
                     std::to_string(i + 1) + " (" + replaced(json(reference_calls[i]).dump(), {}) + ")");
        scenario.prepare(n);
        sim().clear_calls();
        sim().add_hook(kill_at(reference_calls, i, first.to(n), before));
        const json lost = host().request(scenario.request(n));
        EXPECT_TRUE(lost.contains("fixture_error")) << lost.dump();
        host().wait_exit();
        sim().clear_hooks();
        auto crash_log = calls();
        if (before && !crash_log.empty()) crash_log.pop_back();  // the killed invocation never ran
        ASSERT_TRUE(host().start()) << host().stderr_text();

        sim().clear_calls();
        json retried = ok(scenario.request(n));
        if (!retried.is_object()) continue;
        auto whole_log = crash_log;
        for (auto& args : calls()) whole_log.push_back(args);
        const bool shaped = scenario.retry_shape(retried);
        const bool same_result = comparable(retried, n) == reference_result;
        const bool same_world = world_of(n) == reference_world;
        const bool same_changes = changes(whole_log) == reference_changes;
        EXPECT_EQ(comparable(retried, n), reference_result);
        EXPECT_EQ(world_of(n), reference_world);
        EXPECT_EQ(json(changes(whole_log)), json(reference_changes));
        if (same_result && same_world && same_changes) {
          ++converged;
          retry_shaped += shaped ? 1 : 0;
        }
      }
    }
    std::printf(
        "[ crash    ] %s: %d crash points tried, %d converged (%d through the retry result of an operation "
        "whose effect was already observed)\n",
        what, tried, converged, retry_shaped);
    EXPECT_EQ(converged, tried);
  }
};

TEST_F(Crash, Create) {
  run("create",
      Scenario{[](const Names&) {}, [this](const Names& n) { return create_request(n.op, n.target, image()); }});
}

TEST_F(Crash, Clone) {
  Scenario clone{[this](const Names& n) { ok(create_request(n.prep, n.source, image())); },
                 [](const Names& n) { return clone_request(n.op, n.target, n.source); }};
  // Past the commit, the retry builds the target from the snapshot it finds.
  clone.retry_shape = [](json& result) {
    if (result.value("snapshot_reused", false) != true) return false;
    result["snapshot_reused"] = false;
    return true;
  };
  run("clone", clone);
}

TEST_F(Crash, Start) {
  Scenario start{[this](const Names& n) { ok(create_request(n.prep, n.target, image())); },
                 [](const Names& n) { return start_request(n.op, n.target, 0); }};
  // Past the start, the retry sees the run that attempt began and keeps it.
  start.retry_shape = [](json& result) {
    if (result.value("action", "") != "none_start_observed_since_first_attempt") return false;
    result["action"] = "started";
    result["note"] =
        "running when observed at the end of the observation window; later exits are not tracked by this result";
    return true;
  };
  run("start", start);
}

TEST_F(Crash, Stop) {
  Scenario stop{[this](const Names& n) {
                  ok(create_request(n.prep, n.target, image()));
                  ok(start_request(n.prep + "-start", n.target, 0));
                  // A retried stop acts only on a run that began in an
                  // earlier second than its first attempt.
                  ASSERT_TRUE(host().age_container(name_of(n.target), 2));
                },
                [](const Names& n) { return stop_request(n.op, n.target, 5, "kill"); }};
  // Past the stop, the retry finds the container stopped.
  stop.retry_shape = [](json& result) {
    if (result.value("action", "") != "none_already_stopped") return false;
    result["action"] = "stopped";
    result["stop_signal"] = "SIGTERM";
    result["forced_evidence"] = "no escalation reported by podman";
    return true;
  };
  run("stop", stop);
}

TEST_F(Crash, Delete) {
  Scenario remove{[this](const Names& n) {
                    ok(create_request(n.prep, n.source, image()));
                    ok(clone_request(n.prep + "-clone", n.target, n.source));
                  },
                  [](const Names& n) { return delete_request(n.op, n.target); }};
  // Past the image removal, the retry has no snapshot left to remove.
  remove.retry_shape = [](json& result) {
    if (!result["snapshot_images_removed"].empty()) return false;
    result["snapshot_images_removed"] = json::array({"removed by the interrupted attempt"});
    return true;
  };
  run("delete", remove);
}

}  // namespace
}  // namespace zandrel::integration
