/*
 * Pins the refusal texts and details of the retirement verdicts. retirable is fed each mix of
 * reservation state, owning authorization and authorization state; removable gets each shape of
 * the Podman inspection under the universe's name; own_removal reads the records that
 * removal_record writes. Each case table pairs an input with the exact refusal message, and an
 * empty string stands for acceptance, because refusal maps an ok Status to "". The held and
 * completed fixtures default to one universe, one authorization and one 64-character container ID,
 * so each case changes only the field it is about.
 */
#include "ops/transfer/retirement_checks.h"

#include <gtest/gtest.h>

namespace zandrel::transfer {
namespace retirement_checks_test {

const std::string kUniverse = "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c";
const std::string kId = "a0000000-0000-4000-8000-00000000000a";
const std::string kContainer(64, 'c');

// A reservation of operation ckpt-1 on kContainer whose detail, a serialized JSON text, names the
// authorization that moved it; the second argument lets a case claim another authorization.
store::Reservation held(const char* state, const std::string& authorization_id = kId) {
  store::Reservation r;
  r.operation_id = "ckpt-1";
  r.container_id = kContainer;
  r.state = state;
  r.detail = json{{"authorization_id", authorization_id}}.dump();
  return r;
}

// An authorization row for kId; state and universe vary separately so a case can mismatch either
// one alone.
store::Authorization completed(const char* state = "completed_restored", const std::string& universe = kUniverse) {
  store::Authorization a;
  a.authorization_id = kId;
  a.universe_uuid = universe;
  a.state = state;
  return a;
}

std::string refusal(const Status& s) { return s.ok() ? "" : s.error().message; }

TEST(TransferRetirementChecks, OnlyATransferCompletedByAVerifiedRestoreIsRetired) {
  const std::string wrong_reservation = "Retirement requires a transferred reservation completed by authorization " +
                                        kId + " (state %s); nothing was removed";
  // Fills the %s slot with the reservation's state, so each wrong-state case expects the same
  // sentence naming the state it held, e.g. "(state checkpointed)".
  auto in_state = [&](const char* state) {
    std::string text = wrong_reservation;
    return text.replace(text.find("%s"), 2, state);
  };
  const std::string not_completed =
      "The authorization is not recorded as completed by a verified restore; nothing was removed";
  struct Case {
    const char* what;
    std::optional<store::Reservation> reservation;
    std::optional<store::Authorization> authorization;
    std::string refused;
  } cases[] = {
      {"no reservation", std::nullopt, completed(), "The universe has no migration reservation on this host"},
      {"still authorized", held("transfer_authorized"), completed(), in_state("transfer_authorized")},
      {"checkpointed again", held("checkpointed"), completed(), in_state("checkpointed")},
      {"transferred by another authorization", held("transferred", "b0000000-0000-4000-8000-00000000000b"), completed(),
       in_state("transferred")},
      {"no authorization row", held("transferred"), std::nullopt, not_completed},
      {"ended without a restore", held("transferred"), completed("ended_not_restored"), not_completed},
      {"still issued", held("transferred"), completed("issued"), not_completed},
      {"another universe's", held("transferred"),
       completed("completed_restored", "4f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c"), not_completed},
      {"transferred and completed", held("transferred"), completed(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Status s = retirable(c.reservation, c.authorization, kUniverse, kId);
    EXPECT_EQ(refusal(s), c.refused);
    // Accepted cases stop here; every refusal must be a failure whose details carry the
    // reservation's view, or an empty object when there was no reservation.
    if (s.ok()) continue;
    ASSERT_TRUE(s.error().is_failure());
    const json expected = c.reservation ? json{{"reservation", c.reservation->view()}} : json::object();
    EXPECT_EQ(*s.error().details, expected);
  }
}

TEST(TransferRetirementChecks, OnlyTheReservedStoppedCheckpointIsRemovable) {
  const std::string ran =
      "The source is running or no longer in its checkpointed state (it may have run after the checkpoint); nothing "
      "was removed";
  const std::string not_reserved =
      "The container under the universe name is not the reserved source; nothing was removed";
  // A null checkpointed leaves State.Checkpointed out entirely instead of storing null.
  auto doc = [](const std::string& id, const char* status, int pid, const json& checkpointed) {
    json d{{"Id", id}, {"State", {{"Status", status}, {"Pid", pid}}}};
    if (!checkpointed.is_null()) d["State"]["Checkpointed"] = checkpointed;
    return d;
  };
  struct Case {
    const char* what;
    json observed;
    std::string refused;
  } cases[] = {
      {"another container under the name", doc(std::string(64, 'd'), "exited", 0, true), not_reserved},
      {"a container without an ID", json{{"State", {{"Status", "exited"}, {"Checkpointed", true}}}}, not_reserved},
      {"running again", doc(kContainer, "running", 9, true), ran},
      {"stopping with its process", doc(kContainer, "stopping", 9, true), ran},
      {"stopped, no longer checkpointed", doc(kContainer, "exited", 0, nullptr), ran},
      {"checkpointed said as a number", doc(kContainer, "exited", 0, 1), ran},
      {"the stopped checkpoint", doc(kContainer, "exited", 0, true), ""},
  };
  // Only an exited container whose Id equals the reservation's and whose Checkpointed is the
  // boolean true is accepted; a missing Id counts as another container, and Checkpointed given as
  // 1 is refused like a missing one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(removable(c.observed, held("transferred"))), c.refused);
  }
  // The refusal details carry the reservation's view and the observed state as Podman reported it;
  // with Checkpointed absent they still hold a null checkpointed key.
  const Status other = removable(doc(std::string(64, 'd'), "exited", 0, true), held("transferred"));
  EXPECT_EQ((*other.error().details)["reservation"], held("transferred").view());
  EXPECT_EQ((*other.error().details)["observed"]["state"], "exited");
  const Status not_checkpointed = removable(doc(kContainer, "exited", 0, nullptr), held("transferred"));
  EXPECT_EQ((*not_checkpointed.error().details)["checkpointed"], nullptr);
}

TEST(TransferRetirementChecks, ARemovalIsAnsweredAgainOnlyToTheOperationThatRecordedIt) {
  // The record is a plain object of container, operation and Podman's static_dir.
  const json record = removal_record(kContainer, "retire-1", "/var/lib/containers/storage/x/userdata");
  EXPECT_EQ(record, (json{{"container_id", kContainer},
                          {"operation_id", "retire-1"},
                          {"static_dir", "/var/lib/containers/storage/x/userdata"}}));
  const json detail{{"authorization_id", kId}, {"retirement_removal", record}};
  // A record is returned only when both the container and the operation match; a different
  // operation, a different container, a detail without the key, or a key holding a bare string all
  // give nullopt.
  EXPECT_EQ(own_removal(detail, kContainer, "retire-1"), record);
  EXPECT_EQ(own_removal(detail, kContainer, "retire-2"), std::nullopt);
  EXPECT_EQ(own_removal(detail, std::string(64, 'd'), "retire-1"), std::nullopt);
  EXPECT_EQ(own_removal(json{{"authorization_id", kId}}, kContainer, "retire-1"), std::nullopt);
  EXPECT_EQ(own_removal(json{{"retirement_removal", "retire-1"}}, kContainer, "retire-1"), std::nullopt);
}

}  // namespace retirement_checks_test
}  // namespace zandrel::transfer
