/*
 * Builds the five journaled lifecycle operations, each pairing a request parser, its gates and its
 * perform function in a journal::Definition. Each accessor holds its definition and operation as
 * function-local statics: they are built on the first call and returned by reference after that.
 * stable() marks every one of them as a stable listing and attaches its field summary and an
 * optional contract text. Clone alone adds a before_lookup hook, which refuses an untaggable
 * operation ID.
 */
#include "ops/lifecycle/operations.h"

#include "ops/lifecycle/clone.h"
#include "ops/lifecycle/create.h"
#include "ops/lifecycle/delete.h"
#include "ops/lifecycle/requests.h"
#include "ops/lifecycle/snapshot.h"
#include "ops/lifecycle/start.h"
#include "ops/lifecycle/stop.h"
#include "universe/perform.h"

namespace zandrel::lifecycle {
namespace {

// fields is the space-separated field summary shown in the listing; square brackets mark an
// optional field, as in start's "[observe_seconds]". An empty contract means the operation lists
// no contract text.
journal::Operation stable(std::string_view name, std::string_view fields, const journal::Definition& definition,
                          std::string_view contract = {}) {
  return journal::journaled_operation(name, journal::Listing::stable, contract, fields, definition);
}

// A clone's snapshot is named after its operation ID, so an ID that cannot
// name an image is refused before Podman is asked anything.
Status taggable(const journal::Context&, const journal::Attempt& attempt, const CloneRequest&) {
  // Its only check is on the first character of the ID; the request itself is not consulted.
  return require_taggable(attempt.operation_id);
}

}  // namespace

const journal::Operation& create_operation() {
  // C++ initializes a function-local static once, even under concurrent first calls, so the
  // returned reference stays valid for the life of the program.
  static const journal::Definition definition = universe::journaled<CreateRequest>(
      {.parse = parse_create, .gates = {.reserved_action = "create", .identity_action = "create"}, .perform = create});
  static const journal::Operation op = stable("create", "image command", definition);
  return op;
}

const journal::Operation& delete_operation() {
  // Delete sets only a reserved_action gate, unlike create and clone, which also set
  // identity_action.
  static const journal::Definition definition = universe::journaled<DeleteRequest>(
      {.parse = parse_delete, .gates = {.reserved_action = "delete"}, .perform = delete_universe});
  static const journal::Operation op = stable("delete", "", definition);
  return op;
}

const journal::Operation& clone_operation() {
  static const journal::Definition definition =
      universe::journaled<CloneRequest>({.parse = parse_clone,
                                         .gates = {.reserved_action = "clone", .identity_action = "clone"},
                                         .before_lookup = taggable,
                                         .perform = clone});
  static const journal::Operation op =
      stable("clone", "source_uuid", definition, "stopped, mount-free source through a committed snapshot image");
  return op;
}

const journal::Operation& start_operation() {
  static const journal::Definition definition = universe::journaled<StartRequest>(
      {.parse = parse_start, .gates = {.reserved_action = "start"}, .perform = start});
  // The default of 2 and the range 0–30 in this text match parse_start.
  static const journal::Operation op = stable(
      "start", "[observe_seconds]", definition,
      "observe_seconds 0-30 (default 2); reports running or not running as observed, with exit code when not running");
  return op;
}

const journal::Operation& stop_operation() {
  static const journal::Definition definition =
      universe::journaled<StopRequest>({.parse = parse_stop, .perform = stop});
  static const journal::Operation op =
      stable("stop", "timeout_seconds on_timeout", definition,
             "timeout_seconds 0-300 and on_timeout kill|leave_running are required; kill lets podman escalate to "
             "SIGKILL after the timeout, leave_running only sends the stop signal");
  return op;
}

}  // namespace zandrel::lifecycle
