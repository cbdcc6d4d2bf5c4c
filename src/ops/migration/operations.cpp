/*
 * Defines the three migration source operations. Each is built once, on first call, as a
 * function-local static and returned by reference. Preflight and checkpoint are journaled with the
 * same request parser and field list; checkpoint adds a guard before lookup and a freshness check
 * that re-verifies its artifacts against the stored result. Status is an answered operation that
 * calls status directly.
 */
#include "ops/migration/operations.h"

#include "ops/migration/checkpoint.h"
#include "ops/migration/preflight.h"
#include "ops/migration/requests.h"
#include "ops/migration/status.h"
#include "store/artifacts.h"
#include "universe/perform.h"

namespace zandrel::migration {
namespace {

using journal::Listing;

std::string nested_text(const json& result, const char* object, const char* key) {
  const json* inner = member(result, object);
  // Falls back to "" when the object or the key is absent.
  return inner ? string_member(*inner, key).value_or("") : "";
}

// A checkpoint's artifacts live under its own operation ID; a digest missing
// from the stored result is expected as "" and so never matches.
Result<journal::FreshCheck> current_artifacts(const journal::Context& ctx, const journal::Attempt& attempt,
                                              const json& stored) {
  // Artifacts are found under the attempt's operation ID, and the expected archive and manifest
  // digests are read from the stored result.
  ZANDREL_ASSIGN(json artifacts,
                 store::verify_artifacts(ctx.layout, attempt.operation_id, nested_text(stored, "archive", "sha256"),
                                         nested_text(stored, "manifest", "sha256")));
  return journal::FreshCheck{"current_artifacts", std::move(artifacts)};
}

}  // namespace

const journal::Operation& preflight_operation() {
  // Function-local statics are initialized once, and C++11 makes that initialization thread-safe.
  static const journal::Definition definition =
      universe::journaled<SourceFacts>({.parse = parse_source_facts, .perform = preflight});
  static const journal::Operation op = journal::journaled_operation(
      "migration_preflight", Listing::experimental,
      "read-only compatibility report bound to universe UUID, container ID, image ID, source and destination host "
      "UUIDs; no reservation, suspension or artifact",
      "container_id image source_host_uuid destination_host_uuid", definition);
  return op;
}

const journal::Operation& checkpoint_operation() {
  static const journal::Definition definition =
      universe::journaled<SourceFacts>({.parse = parse_source_facts,
                                        .before_lookup = refuse_while_scope_runs,
                                        .perform = checkpoint,
                                        .fresh_check = current_artifacts});
  static const journal::Operation op = journal::journaled_operation(
      "migration_checkpoint", Listing::experimental,
      "source: fresh checks before suspension, durable reservation, checkpoint with the packaged zandrel-vzcriu "
      "runtime in its own scope, archive/manifest/hashes under the state directory; never an authorization to "
      "restore",
      "container_id image source_host_uuid destination_host_uuid", definition);
  return op;
}

const journal::Operation& status_operation() {
  static const journal::Operation op = journal::answered_operation(
      "migration_status", false, Listing::experimental,
      "read-only reservation, fresh observation, artifact re-hash, transfer authorizations, restore claims, archived "
      "reservations and which recovery operations the observed state permits",
      "universe_uuid", status);
  return op;
}

}  // namespace zandrel::migration
