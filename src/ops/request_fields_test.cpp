// Every rule of the journaled request fields, with its exact message, in the
// order the journal checks them.
#include "journal/request_fields.h"
#include "journal/journal.h"
#include "ops/lifecycle/requests.h"
#include "ops/migration/requests.h"
#include "ops/registry.h"
#include "ops/restore/requests.h"
#include "store/test_support.h"

#include <gtest/gtest.h>

namespace zandrel::ops {
namespace {

// kUniverse is the universe of every valid request, and kOtherUuid is a second, different UUID.
// Rules that demand two distinct UUIDs, such as a clone source or a destination host, therefore
// pass unless a case swaps one for the other.
constexpr const char* kUniverse = "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c";
constexpr const char* kOtherUuid = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
// kImage is "sha256:" followed by 64 lowercase hex characters, the full form the image rule
// accepts. kContainer is 64 lowercase hex characters, the full container ID form that
// migration_preflight and migration_checkpoint require.
const std::string kImage = "sha256:" + std::string(64, 'a');
const std::string kContainer = std::string(64, 'c');

// A request that passes every rule of its operation.
json valid(const std::string& operation) {
  // These four envelope members are read for every operation. Each branch below adds only the
  // members its own operation demands, so a case that drops or alters one field breaks exactly one
  // rule.
  json r{{"operation", operation},
         {"operation_id", "op-1"},
         {"universe_uuid", kUniverse},
         {"authorization_ref", "ticket 42"}};
  if (operation == "create") {
    r["image"] = kImage;
    r["command"] = {"/bin/sleep", "100"};
  } else if (operation == "clone") {
    r["source_uuid"] = kOtherUuid;
  } else if (operation == "stop") {
    r["timeout_seconds"] = 10;
    r["on_timeout"] = "kill";
  } else if (operation == "migration_preflight" || operation == "migration_checkpoint") {
    r["container_id"] = kContainer;
    r["image"] = kImage;
    r["source_host_uuid"] = kUniverse;
    r["destination_host_uuid"] = kOtherUuid;
  } else if (operation == "migration_authorize_transfer") {
    r["checkpoint_operation_id"] = "ckpt-1";
    r["destination_host_uuid"] = kOtherUuid;
  } else if (operation == "migration_release" || operation == "migration_abandon" ||
             operation == "migration_restore_local") {
    r["checkpoint_operation_id"] = "ckpt-1";
  } else if (operation != "delete" && operation != "start") {
    r["authorization_id"] = kOtherUuid;
  }
  return r;
}

// A discarded value cannot occur in a parsed request, so it can serve as a removal marker distinct
// from null. Null must stay usable as a real value: observe_seconds null is refused, while
// reclaim_processes null is accepted.
const json kAbsent = json::value_t::discarded;  // marks a member to remove

// The request is taken by value and returned, so nested with() calls stack changes on one copy and
// never alter the base built by valid().
json with(json request, const std::string& field, const json& value) {
  if (value.is_discarded())
    request.erase(field);
  else
    request[field] = value;
  return request;
}

// The journal's validation on a fresh database; a refusal must come before
// the first statement, so the database must still be empty afterwards.
Result<json> validate(const json& request) {
  // Every call builds its own temporary directory and in-memory database, so no case can see
  // tables or rows left by an earlier case.
  testing::TempDir dir;
  auto db = testing::memory_db();
  const store::Layout layout{dir.path()};
  const host::Podman podman(layout.podman_tmp());
  const journal::Context ctx{db, layout, podman};
  // The performer callback only ever succeeds, so every refusal these tests see comes from the
  // journal's own checks.
  auto outcome =
      journal::execute_with(ctx, request, catalog(), [](auto&&...) -> Result<json> { return json("performed"); });
  if (!outcome.ok()) {
    // The query finds no row only if no table exists. That proves the refusal happened before the
    // journal issued any statement, including the creation of its schema.
    EXPECT_EQ(db::query_text(db, "SELECT name FROM sqlite_master LIMIT 1").value(), std::nullopt) << request.dump();
  }
  return outcome;
}

// For each case, the test breaks one field of a valid request and expects the exact message. A
// non-string or empty value counts as missing: operation 7 gives "Missing operation" and
// authorization_id 5 gives "Missing authorization_id". An unknown or miscased name ("restart",
// "Start") is refused only after authorization_ref has been read.
TEST(RequestFields, EveryRuleRefusesWithItsMessage) {
  struct Case {
    const char* operation;
    const char* field;
    json value;
    const char* message;
  } cases[] = {
      // Read for every operation, in this order.
      {"start", "operation", kAbsent, "Missing operation"},
      {"start", "operation", "", "Missing operation"},
      {"start", "operation", 7, "Missing operation"},
      {"start", "operation_id", kAbsent, "Missing operation_id"},
      {"start", "operation_id", std::string(81, 'a'), "Identifier must contain 1-80 ASCII letters, digits or hyphens"},
      {"start", "operation_id", "op_1", "Identifier must contain 1-80 ASCII letters, digits or hyphens"},
      {"start", "operation_id", "op.1", "Identifier must contain 1-80 ASCII letters, digits or hyphens"},
      {"start", "operation_id", "op\xC3\xA9", "Identifier must contain 1-80 ASCII letters, digits or hyphens"},
      {"start", "universe_uuid", kAbsent, "Missing universe_uuid"},
      {"start", "universe_uuid", "3f2c8a4e1b7d-4c9e-a2f0-5d6e7f8a9b0c0", "Invalid universe UUID"},
      {"start", "universe_uuid", "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0g", "Invalid universe UUID"},
      {"start", "universe_uuid", "{3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b}", "Invalid universe UUID"},
      {"start", "authorization_ref", kAbsent, "Missing authorization_ref"},
      {"start", "authorization_ref", "", "Missing authorization_ref"},
      {"start", "operation", "restart", "Unsupported lifecycle operation"},
      {"start", "operation", "Start", "Unsupported lifecycle operation"},
      // create
      {"create", "image", kAbsent, "Missing image"},
      {"create", "image", "sha256:" + std::string(63, 'a'), "Use a full local sha256 image ID"},
      {"create", "image", "sha256:" + std::string(63, 'a') + "g", "Use a full local sha256 image ID"},
      {"create", "image", "SHA256:" + std::string(64, 'a'), "Use a full local sha256 image ID"},
      {"create", "image", "docker.io/library/busybox", "Use a full local sha256 image ID"},
      {"create", "command", kAbsent, "command must be an array"},
      {"create", "command", "/bin/sh", "command must be an array"},
      {"create", "command", {"/bin/sh", 1}, "command items must be strings"},
      {"create", "command", {"/bin/sh", std::string("-c\0rm", 5)}, "command items must not contain NUL characters"},
      {"create", "command", json::array(), "Explicit command required"},
      // clone
      {"clone", "source_uuid", kAbsent, "Missing source_uuid"},
      {"clone", "source_uuid", "not-a-uuid", "Invalid source UUID"},
      {"clone", "source_uuid", kUniverse, "A clone requires a new universe UUID"},
      // start
      {"start", "observe_seconds", 31, "observe_seconds must be an integer from 0 to 30"},
      {"start", "observe_seconds", -1, "observe_seconds must be an integer from 0 to 30"},
      {"start", "observe_seconds", 2.0, "observe_seconds must be an integer from 0 to 30"},
      {"start", "observe_seconds", -0.0, "observe_seconds must be an integer from 0 to 30"},
      {"start", "observe_seconds", nullptr, "observe_seconds must be an integer from 0 to 30"},
      {"start", "observe_seconds", "2", "observe_seconds must be an integer from 0 to 30"},
      // stop
      {"stop", "timeout_seconds", kAbsent, "timeout_seconds must be an integer from 0 to 300"},
      {"stop", "timeout_seconds", 301, "timeout_seconds must be an integer from 0 to 300"},
      {"stop", "timeout_seconds", 1.5, "timeout_seconds must be an integer from 0 to 300"},
      {"stop", "on_timeout", kAbsent, "on_timeout must be \"kill\" or \"leave_running\""},
      {"stop", "on_timeout", "KILL", "on_timeout must be \"kill\" or \"leave_running\""},
      // migration_preflight and migration_checkpoint
      {"migration_preflight", "container_id", kAbsent, "Missing container_id"},
      {"migration_checkpoint", "container_id", std::string(64, 'C'),
       "container_id must be a full 64-character lowercase hexadecimal container ID"},
      {"migration_checkpoint", "container_id", std::string(12, 'c'),
       "container_id must be a full 64-character lowercase hexadecimal container ID"},
      {"migration_checkpoint", "image", kAbsent, "Missing image"},
      {"migration_preflight", "image", "sha256:xyz", "Use a full local sha256 image ID"},
      {"migration_preflight", "source_host_uuid", kAbsent, "Missing source_host_uuid"},
      {"migration_preflight", "destination_host_uuid", kAbsent, "Missing destination_host_uuid"},
      {"migration_preflight", "source_host_uuid", "host-a", "source_host_uuid and destination_host_uuid must be UUIDs"},
      {"migration_checkpoint", "destination_host_uuid", "host-b",
       "source_host_uuid and destination_host_uuid must be UUIDs"},
      {"migration_checkpoint", "destination_host_uuid", kUniverse,
       "destination_host_uuid must differ from source_host_uuid"},
      // checkpoint operation references
      {"migration_authorize_transfer", "checkpoint_operation_id", kAbsent, "Missing checkpoint_operation_id"},
      {"migration_release", "checkpoint_operation_id", "ckpt 1",
       "checkpoint_operation_id must contain 1-80 ASCII letters, digits or hyphens"},
      {"migration_abandon", "checkpoint_operation_id", std::string(81, 'x'),
       "checkpoint_operation_id must contain 1-80 ASCII letters, digits or hyphens"},
      {"migration_restore_local", "checkpoint_operation_id", kAbsent, "Missing checkpoint_operation_id"},
      {"migration_authorize_transfer", "destination_host_uuid", kAbsent, "Missing destination_host_uuid"},
      {"migration_authorize_transfer", "destination_host_uuid", "b", "destination_host_uuid must be a UUID"},
      // authorization references
      {"migration_complete_transfer", "authorization_id", kAbsent, "Missing authorization_id"},
      {"migration_retire_source", "authorization_id", "auth-1", "authorization_id must be a UUID"},
      {"migration_destination_preflight", "authorization_id", 5, "Missing authorization_id"},
      {"migration_restore", "authorization_id", "x", "authorization_id must be a UUID"},
      {"migration_restore_abort", "authorization_id", kAbsent, "Missing authorization_id"},
      {"migration_restore_abort", "reclaim_processes", "true", "reclaim_processes must be true or false"},
      {"migration_restore_abort", "reclaim_processes", 1, "reclaim_processes must be true or false"},
  };
  // ASSERT_FALSE ends the test at the first case that validates, because a passing request has no
  // error to compare. Every refusal must also be a plain refusal, so is_failure() must be false.
  for (const auto& c : cases) {
    json request = with(valid(c.operation), c.field, c.value);
    auto outcome = validate(request);
    ASSERT_FALSE(outcome.ok()) << c.operation << " " << request.dump();
    EXPECT_EQ(outcome.error().message, c.message) << request.dump();
    EXPECT_FALSE(outcome.error().is_failure());
  }
}

// Each request here breaks two rules, and the expected message names the one checked first. For
// example, create without image and without command reports "Missing image", and stop with timeout
// -5 and on_timeout "later" reports the timeout.
TEST(RequestFields, CheckedInTheStatedOrder) {
  struct Case {
    json request;
    const char* message;
  } cases[] = {
      {json::array(), "Missing operation"},
      {json{{"operation", "nonsense"}}, "Missing operation_id"},  // the name is checked after the envelope
      {with(with(valid("create"), "image", kAbsent), "command", kAbsent), "Missing image"},
      {with(with(valid("migration_checkpoint"), "container_id", "x"), "image", kAbsent),
       "container_id must be a full 64-character lowercase hexadecimal container ID"},
      {with(with(valid("migration_preflight"), "source_host_uuid", "a"), "destination_host_uuid", kAbsent),
       "Missing destination_host_uuid"},
      {with(with(valid("migration_authorize_transfer"), "checkpoint_operation_id", "a_b"), "destination_host_uuid",
            kAbsent),
       "checkpoint_operation_id must contain 1-80 ASCII letters, digits or hyphens"},
      {with(with(valid("migration_restore_abort"), "authorization_id", "x"), "reclaim_processes", 3),
       "authorization_id must be a UUID"},
      {with(with(valid("stop"), "timeout_seconds", -5), "on_timeout", "later"),
       "timeout_seconds must be an integer from 0 to 300"},
  };
  // error() is read without checking ok(), so every request in this table must be refused.
  for (const auto& c : cases) EXPECT_EQ(validate(c.request).error().message, c.message) << c.request.dump();
}

// The operation's own parser, as the journal finds it in the registry.
Result<journal::Fields> parse(const std::string& operation, const std::string& universe, const json& request) {
  // Operations that are not journaled have no definition, so the lookup returns null. The last
  // test shows this for migration_status, and parse turns that case into an error instead of
  // dereferencing it.
  const journal::Definition* definition = journaled_definition(operation);
  if (!definition) return error("not journaled: " + operation);
  // This calls the operation's parser directly, with the universe passed separately, so the
  // journal's envelope checks and its database are not involved.
  return definition->parse(request, universe);
}

// These are the boundary values each rule still accepts: an 80-character identifier, a lone
// hyphen, 0 and 30 for observe_seconds, and 0 and 300 for timeout_seconds. Upper-case hex passes
// the UUID and image rules. As a clone source, the upper-case spelling of kUniverse counts as a
// new universe, so the comparison is by exact text. Unread members are allowed.
TEST(RequestFields, AcceptsTheEdgesOfEachRule) {
  struct Case {
    const char* operation;
    const char* field;
    json value;
  } cases[] = {
      {"start", "operation_id", std::string(80, 'Z')},
      {"start", "operation_id", "-"},
      {"start", "universe_uuid", "3F2C8A4E-1B7D-4C9E-A2F0-5D6E7F8A9B0C"},  // no version or variant check
      {"start", "universe_uuid", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {"start", "observe_seconds", 30},
      {"start", "observe_seconds", 0},
      {"stop", "timeout_seconds", 0},
      {"stop", "timeout_seconds", 300},
      {"stop", "on_timeout", "leave_running"},
      {"create", "image", "sha256:" + std::string(64, 'F')},
      {"create", "command", {""}},
      {"clone", "source_uuid", "3F2C8A4E-1B7D-4C9E-A2F0-5D6E7F8A9B0C"},  // the universe in upper case is another one
      {"migration_restore_abort", "reclaim_processes", nullptr},
      {"migration_restore_abort", "reclaim_processes", true},
      {"start", "unread_member", {{"kept", "in the identity"}}},
  };
  for (const auto& c : cases) {
    json request = with(valid(c.operation), c.field, c.value);
    // The universe is taken from the request itself, so it matches the universe_uuid member just
    // as it does in the journal.
    auto outcome = parse(c.operation, request["universe_uuid"], request);
    EXPECT_TRUE(outcome.ok()) << request.dump() << ": " << outcome.error().message;
  }
}

// Each parser returns its typed request inside journal::Fields. any_cast recovers that type, and a
// mismatched type would throw. valid("start") has no observe_seconds, so the 2 checked below comes
// from the parser's default. The stop timeout of 10 is the value valid() sets.
TEST(RequestParse, CarriesTheValidatedFields) {
  auto start = parse("start", kUniverse, valid("start"));
  EXPECT_EQ(std::any_cast<lifecycle::StartRequest>(start.value()).observe_seconds, 2u);  // the default
  auto stop = parse("stop", kUniverse, with(valid("stop"), "on_timeout", "leave_running"));
  EXPECT_EQ(std::any_cast<lifecycle::StopRequest>(stop.value()).timeout_seconds, 10u);
  EXPECT_EQ(std::any_cast<lifecycle::StopRequest>(stop.value()).on_timeout, lifecycle::OnTimeout::leave_running);
  auto create = parse("create", kUniverse, valid("create"));
  EXPECT_EQ(std::any_cast<lifecycle::CreateRequest>(create.value()).command,
            (std::vector<std::string>{"/bin/sleep", "100"}));
  auto abort =
      parse("migration_restore_abort", kUniverse, with(valid("migration_restore_abort"), "reclaim_processes", true));
  EXPECT_TRUE(std::any_cast<restore::AbortRequest>(abort.value()).reclaim_processes);
  EXPECT_EQ(std::any_cast<restore::AbortRequest>(abort.value()).authorization_ref, "ticket 42");
  auto checkpoint = parse("migration_checkpoint", kUniverse, valid("migration_checkpoint"));
  EXPECT_EQ(std::any_cast<migration::SourceFacts>(checkpoint.value()).destination_host_uuid, kOtherUuid);
  // For each of the sixteen names, valid(name) must parse, the registry must find the operation
  // under that same name, and a journaled definition must exist. A change to the registry that
  // drops or renames any of them fails here.
  for (const char* name : {"create", "delete", "clone", "start", "stop", "migration_preflight", "migration_checkpoint",
                           "migration_authorize_transfer", "migration_complete_transfer", "migration_retire_source",
                           "migration_release", "migration_abandon", "migration_restore_local",
                           "migration_destination_preflight", "migration_restore", "migration_restore_abort"}) {
    auto parsed = parse(name, kUniverse, valid(name));
    ASSERT_TRUE(parsed.ok()) << name << ": " << parsed.error().message;
    ASSERT_NE(find_operation(name), nullptr);
    EXPECT_EQ(find_operation(name)->name, name);
    EXPECT_NE(journaled_definition(name), nullptr);
  }
  EXPECT_EQ(journaled_definition("migration_status"), nullptr);
}

}  // namespace
}  // namespace zandrel::ops
