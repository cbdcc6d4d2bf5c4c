#include "lifecycle/perform.h"

#include "lifecycle/clone.h"
#include "lifecycle/create.h"
#include "lifecycle/delete.h"
#include "lifecycle/labels.h"
#include "lifecycle/podman.h"
#include "lifecycle/snapshot.h"
#include "lifecycle/start.h"
#include "lifecycle/stop.h"
#include "migration/gates.h"

#include <optional>
#include <type_traits>
#include <variant>

namespace zandrel::lifecycle {
namespace {

// The destination side creates its own container, so whatever holds the
// name is that operation's to judge.
bool destination_side(const Request& request) {
  return std::holds_alternative<request::DestinationPreflight>(request) ||
         std::holds_alternative<request::Restore>(request) || std::holds_alternative<request::RestoreAbort>(request);
}

// The action named by the reservation gate, or nullptr for operations that
// pass it (stop stays available on a reserved universe; the migration
// operations apply their own rules).
const char* reserved_action(const Request& request) {
  if (std::holds_alternative<request::Create>(request)) return "create";
  if (std::holds_alternative<request::Clone>(request)) return "clone";
  if (std::holds_alternative<request::Delete>(request)) return "delete";
  if (std::holds_alternative<request::Start>(request)) return "start";
  return nullptr;
}

// Only operations that make a container consult the identity-reuse gate.
const char* identity_action(const Request& request) {
  if (std::holds_alternative<request::Create>(request)) return "create";
  if (std::holds_alternative<request::Clone>(request)) return "clone";
  return nullptr;
}

}  // namespace

Result<json> perform(const db::Connection& db, std::int64_t attempt_id, const std::string& operation_id,
                     const std::string& universe_uuid, const Request& request) {
  if (std::holds_alternative<request::Clone>(request)) ZANDREL_TRY(require_taggable(operation_id));

  const std::string name = container_name(universe_uuid);
  ZANDREL_ASSIGN(std::optional<json> lookup, inspect(name));
  if (lookup && !destination_side(request) && !labelled_for(*lookup, universe_uuid))
    return error("Target is not managed by Zandrel");
  if (const char* action = reserved_action(request))
    ZANDREL_TRY(migration::refuse_if_reserved(db, universe_uuid, action));
  if (const char* action = identity_action(request))
    ZANDREL_TRY(migration::refuse_identity_reuse(db, universe_uuid, action));

  return std::visit(
      [&](const auto& fields) -> Result<json> {
        using Fields = std::decay_t<decltype(fields)>;
        if constexpr (std::is_same_v<Fields, request::Create>)
          return create(universe_uuid, operation_id, fields, lookup);
        else if constexpr (std::is_same_v<Fields, request::Clone>)
          return clone(db, universe_uuid, operation_id, fields, lookup);
        else if constexpr (std::is_same_v<Fields, request::Delete>)
          return delete_universe(db, universe_uuid, name, lookup);
        else if constexpr (std::is_same_v<Fields, request::Start>)
          return start(db, attempt_id, operation_id, universe_uuid, fields, lookup);
        else if constexpr (std::is_same_v<Fields, request::Stop>)
          return stop(db, attempt_id, operation_id, universe_uuid, fields, lookup);
        else
          // The migration, transfer, recovery and restore operations join
          // this table as they are built.
          return error("Operation " + std::string(operation_name(request)) + " is not available in this build");
      },
      request);
}

}  // namespace zandrel::lifecycle
