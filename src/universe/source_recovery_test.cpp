/*
 * Tests the source-side recovery judgement without Podman or a database: observations come from
 * hand-written inspect documents, and reservations are built from a state alone. Each blocker
 * table lists, per case, the expected leading text of every blocker in order, so a missing, extra
 * or reordered blocker fails the case. The last test pins the shape of the verdict.
 */
#include "universe/source_recovery.h"

#include <gtest/gtest.h>

namespace zandrel::universe {
namespace {

// The reserved container's ID, and the ID of some other container found under the universe's name.
const std::string kReservedId(64, 'a');
const std::string kOtherId(64, 'b');

// Only the operation ID, the container ID and the state are set; of the reservation, the blocker
// functions read only its state.
store::Reservation held_in(const char* state) {
  store::Reservation r;
  r.operation_id = "ckpt-1";
  r.container_id = kReservedId;
  r.state = state;
  return r;
}

// Each blocker begins with its expected text, in order, and there are no others.
void expect_blockers_starting(const Blockers& got, const std::vector<std::string>& starts, const char* what) {
  // The sizes are asserted first so the loop below never indexes past either list, and the whole
  // list is printed on a mismatch.
  ASSERT_EQ(got.size(), starts.size()) << what << ": " << json(got).dump();
  // rfind with position 0 matches only at the start. For example, "the reservation is in state
  // reserved; only ..." begins with "the reservation is in state reserved;".
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(starts[i], 0), 0u) << what << ": " << got[i];
}

json doc(const std::string& id, const char* status, bool checkpointed) {
  // A running status comes with Pid 42 and any other status with 0, so Status and Pid agree;
  // Checkpointed is added only when asked for.
  json d{{"Id", id}, {"State", {{"Status", status}, {"Pid", std::string(status) == "running" ? 42 : 0}}}};
  if (checkpointed) d["State"]["Checkpointed"] = true;
  return d;
}

SourceObservation seen(const std::optional<json>& inspection, bool kept = false) {
  SourceObservation s = observe_source(kReservedId, inspection);
  // These documents carry no StaticDir, so the kept files are set directly, and the path is never
  // checked on disk.
  if (kept) s.kept_checkpoint = "/var/lib/containers/storage/overlay-containers/x/userdata/checkpoint";
  return s;
}

const json kArchiveMatches{{"archive_sha256_matches", true}};
const json kArchiveGone{{"archive_sha256_matches", false}};

TEST(RecoveryObservation, OnlyTheReservedContainerIsPresentAndAKeptCheckpointNeedsAQualifiedStaticDir) {
  EXPECT_FALSE(observe_source(kReservedId, std::nullopt).present);
  // A JSON null document counts as no document as well.
  EXPECT_FALSE(observe_source(kReservedId, json(nullptr)).present);
  const SourceObservation other = observe_source(kReservedId, doc(kOtherId, "exited", true));
  EXPECT_FALSE(other.present);
  // Checkpointed is read even from another container's document.
  EXPECT_TRUE(other.checkpointed);
  const SourceObservation running = observe_source(kReservedId, doc(kReservedId, "running", false));
  EXPECT_TRUE(running.present && running.running && !running.checkpointed);
  // A checkpointed value that is not the boolean true is not checkpointed.
  json odd = doc(kReservedId, "exited", false);
  odd["State"]["Checkpointed"] = "true";
  EXPECT_FALSE(observe_source(kReservedId, odd).checkpointed);
  // Paths outside the store, a climb out with .., and a sibling directory whose name only begins
  // like the store's all yield no kept files.
  for (const char* dir : {"/tmp/x", "/var/lib/containers/storage/", "/var/lib/containers/storage/../../../etc",
                          "/var/lib/containers/storagex/overlay-containers/a/userdata"}) {
    json d = doc(kReservedId, "exited", true);
    d["StaticDir"] = dir;
    EXPECT_FALSE(observe_source(kReservedId, d).kept_checkpoint) << dir;
  }
}

// Each case names one state, one container and one authorization list; the expected starts show
// the order state, authorizations, container.
TEST(RecoveryBlockers, ReleaseCollectsEveryBlockerInOrder) {
  const json one_ended = json::array({{{"authorization_id", "A1"}, {"state", "ended_not_restored"}}});
  struct Case {
    const char* what;
    const char* state;
    std::optional<json> inspection;
    json authorizations;
    std::vector<std::string> starts;
  } cases[] = {
      {"checkpointed, stopped", "checkpointed", doc(kReservedId, "exited", true), json::array(), {}},
      {"failed checkpoint, no longer checkpointed",
       "checkpoint_failed",
       doc(kReservedId, "exited", false),
       json::array(),
       {}},
      {"reserved and running",
       "reserved",
       doc(kReservedId, "running", false),
       json::array(),
       {"the reservation is in state reserved;", "the reserved source container is running;"}},
      {"one ended authorization",
       "checkpointed",
       doc(kReservedId, "exited", true),
       one_ended,
       {"1 transfer authorization(s) were issued for this reservation (A1 ended_not_restored);"}},
      {"container gone", "checkpointed", std::nullopt, json::array(), {"the reserved source container is absent;"}},
      {"another container under the name",
       "checkpointed",
       doc(kOtherId, "exited", true),
       json::array(),
       {"the container under the universe name is not the reserved source container"}},
      {"released already",
       "released",
       doc(kReservedId, "exited", true),
       json::array(),
       {"the reservation is in state released;"}},
  };
  // A failed checkpoint whose container is no longer checkpointed can still be released, and a
  // reservation that is both reserved and running collects two blockers.
  for (const auto& c : cases) {
    const Blockers got = release_blockers(held_in(c.state), seen(c.inspection), c.authorizations);
    expect_blockers_starting(got, c.starts, c.what);
  }
}

// Abandonment is permitted in each of the four abandonable states once the container is gone, and
// refused whenever any container holds the name.
TEST(RecoveryBlockers, AbandonRefusesAnyContainerUnderTheNameOrElsewhere) {
  struct Case {
    const char* what;
    const char* state;
    std::optional<json> inspection;
    size_t authorizations;
    bool elsewhere;
    std::vector<std::string> starts;
  } cases[] = {
      {"reserved, gone", "reserved", std::nullopt, 0, false, {}},
      {"checkpointing, gone", "checkpointing", std::nullopt, 0, false, {}},
      {"checkpointed, gone", "checkpointed", std::nullopt, 0, false, {}},
      {"failed, gone", "checkpoint_failed", std::nullopt, 0, false, {}},
      {"released", "released", std::nullopt, 0, false, {"the reservation is in state released;"}},
      {"authorized once", "checkpointed", std::nullopt, 2, false, {"2 transfer authorization(s) were issued"}},
      {"the reserved container is there",
       "checkpointed",
       doc(kReservedId, "exited", true),
       0,
       false,
       {"a container occupies the universe name;"}},
      {"another container is there",
       "checkpointed",
       doc(kOtherId, "running", false),
       0,
       false,
       {"a container occupies the universe name;"}},
      {"renamed", "checkpointed", std::nullopt, 0, true, {"the reserved source container exists under another name"}},
  };
  for (const auto& c : cases) {
    // Two authorizations give "2 transfer authorization(s) were issued"; the count alone decides,
    // since abandon receives no authorization list.
    const Blockers got = abandon_blockers(held_in(c.state), c.inspection, c.authorizations, c.elsewhere);
    expect_blockers_starting(got, c.starts, c.what);
  }
}

// Kept files suffice while the archive is gone, and a matching archive suffices for a collected
// reservation whose container is gone. The other cases each fail on the state, the container, or
// the memory to resume.
TEST(RecoveryBlockers, LocalRestoreNeedsMemoryToResume) {
  struct Case {
    const char* what;
    const char* state;
    std::optional<json> inspection;
    bool kept;
    json artifacts;
    bool elsewhere;
    std::vector<std::string> starts;
  } cases[] = {
      {"released, kept files", "released", doc(kReservedId, "exited", true), true, kArchiveGone, false, {}},
      {"collected, archive", "collected", std::nullopt, false, kArchiveMatches, false, {}},
      {"checkpointed",
       "checkpointed",
       doc(kReservedId, "exited", true),
       true,
       kArchiveMatches,
       false,
       {"the reservation is in state checkpointed;"}},
      {"kept files gone, archive matches",
       "released",
       doc(kReservedId, "exited", true),
       false,
       kArchiveMatches,
       false,
       {"the checkpoint files Podman kept for the reserved container are gone;"}},
      {"no longer checkpointed",
       "released",
       doc(kReservedId, "exited", false),
       false,
       kArchiveMatches,
       false,
       {"the reserved source container is no longer in its checkpointed state"}},
      {"running",
       "released",
       doc(kReservedId, "running", false),
       false,
       kArchiveMatches,
       false,
       {"the reserved source container is running; there is nothing to resume"}},
      {"another container",
       "released",
       doc(kOtherId, "exited", true),
       false,
       kArchiveMatches,
       false,
       {"the container under the universe name is not the reserved source container"}},
      {"gone, archive altered",
       "released",
       std::nullopt,
       false,
       kArchiveGone,
       false,
       {"the reserved container is absent and the preserved archive is missing"}},
      {"renamed, archive matches",
       "released",
       std::nullopt,
       false,
       kArchiveMatches,
       true,
       {"the reserved source container exists under another name"}},
  };
  for (const auto& c : cases) {
    // The archive result is passed even where the name is occupied; it changes the outcome only
    // when the container is absent.
    const Blockers got = restore_local_blockers(held_in(c.state), seen(c.inspection, c.kept), c.artifacts, c.elsewhere);
    expect_blockers_starting(got, c.starts, c.what);
  }
}

// The reason is null exactly when the blocker list is empty; blockers {"a", "b"} are joined to "a;
// b".
TEST(RecoveryBlockers, AReasonExactlyWhenNotPermitted) {
  EXPECT_EQ(recovery_decision({}), (json{{"permitted", true}, {"blockers", json::array()}, {"reason", nullptr}}));
  EXPECT_EQ(recovery_decision({"a", "b"}), (json{{"permitted", false}, {"blockers", {"a", "b"}}, {"reason", "a; b"}}));
}

}  // namespace
}  // namespace zandrel::universe
