// The watch's binding and its pure parts; the watch itself runs against
// real processes in real cgroups on the simulated host.
#include "containment/watch.h"

#include <gtest/gtest.h>

namespace zandrel::containment {
namespace {

// A well-formed UUID text; the name that binds to it is "zandrel-" followed by it.
constexpr const char* kUniverse = "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c";

// Fixes everything except the fields under test: graph root /tmp, operation "restore-1", authority
// "auth-1", an image of 64 'e' with a "sha256:" prefix, and an attempt start of 100.
Result<Bound> bound_for(const std::string& unit, const std::string& name, std::int64_t attempt,
                        std::optional<std::string> immutable = std::nullopt, std::uint64_t required = 0) {
  return Bound::make("/tmp", required, unit, name, kUniverse, "restore-1", attempt, "auth-1",
                     "sha256:" + std::string(64, 'e'), 100, std::move(immutable));
}

// Each row either binds or fails with exactly the message of the first rule it breaks. Each
// rejected row breaks one rule and keeps every other field valid.
TEST(Bound, IsBoundToItsOperationUniverseAndAttempt) {
  const std::string name = std::string("zandrel-") + kUniverse;
  struct Case {
    std::string unit, name;
    std::int64_t attempt;
    std::optional<std::string> immutable;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"zandrel-restore-restore-1.scope", name, 1, std::nullopt, nullptr},
      {"zandrel-restore-local-restore-1.scope", name, 7, std::string(64, 'a'), nullptr},
      {"zandrel-restore-restore-2.scope", name, 1, std::nullopt,
       "restore watchdog unit is not bound to its operation ID"},
      {"zandrel-checkpoint-restore-1.scope", name, 1, std::nullopt,
       "restore watchdog unit is not bound to its operation ID"},
      {"zandrel-restore-restore-1.scope", "zandrel-other", 1, std::nullopt,
       "restore watchdog name is not bound to its universe UUID"},
      {"zandrel-restore-restore-1.scope", name, 0, std::nullopt, "restore watchdog operation-attempt ID is invalid"},
      {"zandrel-restore-restore-1.scope", name, 1, std::string(64, 'A'),
       "restore watchdog immutable container ID is invalid"},
  };
  // ASSERT_FALSE stops the test before error() is read on a Bound that was accepted by mistake.
  for (const auto& c : cases) {
    auto b = bound_for(c.unit, c.name, c.attempt, c.immutable);
    if (!c.error) {
      // The streamed message is evaluated only when the expectation fails, so error() is read only
      // on a failed bind.
      EXPECT_TRUE(b.ok()) << c.unit << ": " << b.error().message;
    } else {
      ASSERT_FALSE(b.ok()) << c.unit;
      EXPECT_EQ(b.error().message, c.error);
    }
  }
}

// Both sides of the allowance floor: 104857600 is raised to 268435456, and 268435457, one above
// the floor, is kept.
TEST(Bound, AllowanceHasAFloorAndTheEnvironmentItsOrder) {
  const std::string name = std::string("zandrel-") + kUniverse;
  EXPECT_EQ(bound_for("zandrel-restore-restore-1.scope", name, 1, std::nullopt, 104857600)->allowance_bytes,
            268435456u);
  EXPECT_EQ(bound_for("zandrel-restore-restore-1.scope", name, 1, std::nullopt, 268435457)->allowance_bytes,
            268435457u);
  const Bound b = bound_for("zandrel-restore-restore-1.scope", name, 3).value();
  // The "sha256:" prefix given by bound_for is gone from the stored image ID.
  EXPECT_EQ(b.image_id, std::string(64, 'e'));
  const std::vector<std::pair<std::string, std::string>> want{
      {"ZANDREL_RESTORE_OPERATION_ID", "restore-1"}, {"ZANDREL_RESTORE_ATTEMPT_ID", "3"},
      {"ZANDREL_RESTORE_AUTHORITY_ID", "auth-1"},    {"ZANDREL_RESTORE_UNIVERSE_UUID", kUniverse},
      {"ZANDREL_RESTORE_CONTAINER_NAME", name},      {"ZANDREL_RESTORE_IMAGE_ID", std::string(64, 'e')}};
  // The pairs must come in the order attestation checks them, with attempt 3 as the text "3".
  EXPECT_EQ(b.environment(), want);
}

// graph_root is replaced after binding because make does not look at the path. start must then
// fail, and its message must begin with the df failure for that path (rfind at 0 is a prefix
// test).
TEST(Watch, CannotStartWithoutASpaceMeasurement) {
  Bound b = bound_for("zandrel-restore-restore-1.scope", std::string("zandrel-") + kUniverse, 1).value();
  b.graph_root = "/nonexistent/graph-root";
  auto w = Watch::start(b);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message.rfind("/usr/bin/df failed for /nonexistent/graph-root", 0), 0u) << w.error().message;
}

// Two views that must come back unchanged. One has a requested freeze but no attested ID. The
// other has an ID matching the verified one but neither freeze flag; without the early return it
// would gain freeze_confirmed_by_observation.
TEST(ConfirmOrThaw, LeavesAViewWithoutAnAttestedFreezeAlone) {
  for (json view : {json{{"attempt_container_id", nullptr}, {"container_cgroup_freeze_requested", true}},
                    json{{"attempt_container_id", std::string(64, 'a')},
                         {"container_cgroup_freeze_requested", false},
                         {"container_cgroup_frozen", false}}}) {
    const json before = view;
    confirm_or_thaw(view, std::string(64, 'a'));
    EXPECT_EQ(view, before);
  }
}

}  // namespace
}  // namespace zandrel::containment
