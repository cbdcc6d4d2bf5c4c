/*
 * Checks that remove_own_failed_container keeps a failed attempt's stopped container whenever the
 * process report cannot prove it empty. It also checks that the container is kept when it was
 * created earlier or is running, and that an absent container answers none_absent. The Podman path
 * does not exist, so any case that reached removal would fail the test.
 */
#include "ops/recovery/local_steps.h"

#include "store/test_support.h"

#include <gtest/gtest.h>

namespace zandrel::recovery {
namespace {

constexpr const char* kUniverse = "5e1f0000-0000-4000-8000-000000000001";

// A stopped container this attempt made: only what it says of its processes decides.
json failed_attempt_container() {
  // Created lies after the start time of 0 used with this container, so the creation guard passes
  // for it.
  return json{{"Id", std::string(64, 'd')},
              {"Created", "2100-01-01T00:00:00Z"},
              {"Config", {{"Labels", {{"io.zandrel.universe", kUniverse}}}}},
              {"State", {{"Status", "exited"}, {"Pid", 0}}}};
}

TEST(LocalRestoreRemoval, AContainerWhoseProcessesCannotBeCountedIsKept) {
  auto db = testing::state_db();
  const store::Layout layout{"/nonexistent"};
  const host::Podman podman("/nonexistent/podman-tmp");  // never reached: nothing is removed
  const journal::Context ctx{db, layout, podman};
  struct Case {
    const char* what;
    json report;
    const char* reason_starts;
  } cases[] = {
      {"unreadable cgroups", {{"known", false}, {"count", 0}}, "the attempt's processes could not be counted"},
      {"no verdict at all", json::object(), "the attempt's processes could not be counted"},
      {"processes left", {{"known", true}, {"count", 2}}, "processes of the attempt are still in the container's"},
  };
  // An empty object counts as unknown because known is missing; only the three reports in cases
  // are tried.
  for (const auto& c : cases) {
    auto removal = remove_own_failed_container(ctx, kUniverse, "zandrel-x", failed_attempt_container(), 0, c.report);
    ASSERT_TRUE(removal.ok()) << c.what << ": " << removal.error().message;
    EXPECT_EQ((*removal)["action"], "kept") << c.what;
    // rfind with position 0 matches the reason by prefix only, so each case lists just the start
    // of the expected text.
    EXPECT_EQ((*removal)["reason"].get<std::string>().rfind(c.reason_starts, 0), 0u) << c.what << removal->dump();
    EXPECT_EQ((*removal)["container_id"], std::string(64, 'd'));
  }
  // Neither made by this attempt nor idle: kept whatever the report says.
  json older = failed_attempt_container();
  // This Created stamp is earlier than started_at 1700000000, so the container is kept as
  // predating the attempt even with no process report.
  older["Created"] = "2000-01-01T00:00:00Z";
  EXPECT_EQ((*remove_own_failed_container(ctx, kUniverse, "zandrel-x", older, 1700000000, std::nullopt))["reason"],
            "the container predates this attempt");
  json running = failed_attempt_container();
  // A running status with a live Pid is kept before the creation time is looked at.
  running["State"] = {{"Status", "running"}, {"Pid", 7}};
  EXPECT_EQ((*remove_own_failed_container(ctx, kUniverse, "zandrel-x", running, 0, std::nullopt))["reason"],
            "the container is running; it is not removed");
  // An absent inspection needs no Podman call and answers only none_absent.
  EXPECT_EQ((*remove_own_failed_container(ctx, kUniverse, "zandrel-x", std::nullopt, 0, std::nullopt)),
            (json{{"action", "none_absent"}}));
}

}  // namespace
}  // namespace zandrel::recovery
