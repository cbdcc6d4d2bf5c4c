/*
 * Tests outcome_mismatches against one fixed authorization and an outcome that matches it.
 * issued() builds the authorization, restored() builds the matching restored outcome with kHere as
 * source, and not_restored() derives from restored(). The tests check three things. Both results
 * bind. Each single changed or removed member yields exactly its own message. An empty object, or
 * a value that is not an object, yields all eight messages in their fixed order.
 */
#include "ops/transfer/outcome_binding.h"

#include <gtest/gtest.h>

namespace zandrel::transfer {
namespace outcome_binding_test {

// kHere is passed as this host's UUID, kThere is the authorized destination, and kElsewhere
// matches neither.
const std::string kHere = "11111111-1111-4111-8111-111111111111";
const std::string kThere = "22222222-2222-4222-8222-222222222222";
const std::string kElsewhere = "33333333-3333-4333-8333-333333333333";
// Sixty-four lowercase 'b' characters satisfy the restored container ID rule. kHandoff only has to
// equal itself on both sides, because handoffs are compared as text.
const std::string kRestoredId(64, 'b');
const std::string kHandoff(64, 'h');

// outcome_mismatches reads only authorization_id, universe_uuid, destination_host_uuid and
// handoff_sha256 from this record, so the other fields do not affect any test.
store::Authorization issued() {
  store::Authorization a;
  a.authorization_id = "a0000000-0000-4000-8000-00000000000a";
  a.operation_id = "auth-1";
  a.universe_uuid = "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c";
  a.checkpoint_operation_id = "ckpt-1";
  a.destination_host_uuid = kThere;
  a.handoff_sha256 = kHandoff;
  a.state = "issued";
  return a;
}

// The outcome the destination writes when it restored the handoff of issued().
json restored() {
  // The format must equal store::kOutcomeFormat, which the expected messages below spell as
  // zandrel-transfer-outcome/1.
  return json{{"format", "zandrel-transfer-outcome/1"},
              {"authorization_id", issued().authorization_id},
              {"handoff_sha256", kHandoff},
              {"universe_uuid", issued().universe_uuid},
              {"source_host_uuid", kHere},
              {"destination_host_uuid", kThere},
              {"destination_operation_id", "restore-1"},
              {"result", "restored"},
              {"restored_container_id", kRestoredId}};
}

// Only the result and the container ID change, so every other binding still matches and any
// mismatch comes from the result shape.
json not_restored() {
  json o = restored();
  o["result"] = "not_restored";
  o["restored_container_id"] = nullptr;
  return o;
}

using Mismatches = std::vector<std::string>;
// The tests compare whole strings, so this text must change together with the message in
// outcome_binding.cpp.
const char* kResultRule = "result must be restored with a restored container ID, or not_restored without one";

TEST(TransferOutcomeBinding, AnOutcomeOfThisHandoffBindsWhateverItsResult) {
  EXPECT_EQ(outcome_mismatches(restored(), issued(), kHere), Mismatches{});
  EXPECT_EQ(outcome_mismatches(not_restored(), issued(), kHere), Mismatches{});
  // An erased container ID member is accepted for not_restored just as a null one is.
  json without_member = not_restored();
  without_member.erase("restored_container_id");
  EXPECT_EQ(outcome_mismatches(without_member, issued(), kHere), Mismatches{});
  // An 80-character destination operation ID binds, while the 81-character case below is refused,
  // which pins the length boundary.
  json longest = restored();
  longest["destination_operation_id"] = std::string(80, 'x');
  EXPECT_EQ(outcome_mismatches(longest, issued(), kHere), Mismatches{});
}

TEST(TransferOutcomeBinding, EachBindingThatDiffersIsNamed) {
  // Each case changes one member of restored() and expects exactly one message. A null value means
  // the member is erased, which the reader sees as the empty text.
  struct Case {
    const char* member;
    json value;  // null: the member removed
    std::string mismatch;
  } cases[] = {
      {"format", "zandrel-transfer-outcome/2",
       "format \"zandrel-transfer-outcome/2\" is not zandrel-transfer-outcome/1"},
      {"format", nullptr, "format \"\" is not zandrel-transfer-outcome/1"},
      {"authorization_id", "b0000000-0000-4000-8000-00000000000b", "the outcome names another authorization"},
      {"handoff_sha256", std::string(64, 'f'),
       "the outcome is bound to handoff \"" + std::string(64, 'f') + "\", not to this authorization's handoff " +
           kHandoff},
      {"handoff_sha256", 42, "the outcome is bound to handoff \"\", not to this authorization's handoff " + kHandoff},
      {"universe_uuid", "4f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c", "the outcome names another universe"},
      {"source_host_uuid", kElsewhere, "the outcome names another source host"},
      {"destination_host_uuid", kElsewhere, "the outcome comes from another destination host"},
      {"destination_operation_id", nullptr, "the outcome lacks a valid destination operation ID"},
      {"destination_operation_id", "", "the outcome lacks a valid destination operation ID"},
      {"destination_operation_id", std::string(81, 'x'), "the outcome lacks a valid destination operation ID"},
      {"destination_operation_id", "restore_1", "the outcome lacks a valid destination operation ID"},
      {"result", "maybe", kResultRule},
      {"result", nullptr, kResultRule},
      {"restored_container_id", std::string(64, 'B'), kResultRule},
      {"restored_container_id", std::string(63, 'b'), kResultRule},
      {"restored_container_id", nullptr, kResultRule},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels a failure with the member and value, because every case runs through the
    // same EXPECT_EQ.
    SCOPED_TRACE(std::string(c.member) + " = " + c.value.dump());
    json outcome = restored();
    if (c.value.is_null())
      outcome.erase(c.member);
    else
      outcome[c.member] = c.value;
    // Exactly one message is expected, which also proves that no other check is disturbed by the
    // change.
    EXPECT_EQ(outcome_mismatches(outcome, issued(), kHere), Mismatches{c.mismatch});
  }
  // not_restored carrying a container.
  json carrying = not_restored();
  // A container ID alongside not_restored fails both accepted shapes.
  carrying["restored_container_id"] = kRestoredId;
  EXPECT_EQ(outcome_mismatches(carrying, issued(), kHere), Mismatches{kResultRule});
  // The source host is this host, whatever the outcome says.
  EXPECT_EQ(outcome_mismatches(restored(), issued(), kElsewhere), Mismatches{"the outcome names another source host"});
}

TEST(TransferOutcomeBinding, EveryMismatchIsListedFormatFirst) {
  // An empty object fails all eight checks. The handoff message quotes the empty text read for the
  // missing member.
  EXPECT_EQ(outcome_mismatches(json::object(), issued(), kHere),
            (Mismatches{"format \"\" is not zandrel-transfer-outcome/1", "the outcome names another authorization",
                        "the outcome is bound to handoff \"\", not to this authorization's handoff " + kHandoff,
                        "the outcome names another universe", "the outcome names another source host",
                        "the outcome comes from another destination host",
                        "the outcome lacks a valid destination operation ID", kResultRule}));
  // An outcome that is not an object binds nothing either.
  EXPECT_EQ(outcome_mismatches(json::array({restored()}), issued(), kHere).size(), 8u);
}

}  // namespace outcome_binding_test
}  // namespace zandrel::transfer
