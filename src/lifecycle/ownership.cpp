/*
 * Decides whether this host's journal proves ownership of a container. owned first accepts a
 * container whose Id a restore, or a verified local restore, recorded for the universe. Otherwise
 * it follows the container's creation-operation label to a verified create or clone row, which
 * must name the universe and the same container Id. It finally refuses a container that a
 * completed migration transferred away or a collection found absent.
 */
#include "lifecycle/ownership.h"

#include "lifecycle/podman.h"
#include "migration/ownership.h"
#include "recovery/restored_locally.h"
#include "restore/ownership.h"

#include <optional>

namespace zandrel::lifecycle {
namespace {

struct Creation {
  json request;
  json result;
};

// The verified create or clone recorded under `operation_id`.
Result<std::optional<Creation>> verified_creation(const db::Connection& db, const std::string& operation_id) {
  ZANDREL_ASSIGN(auto stmt,
                 db::Statement::prepare(db, "SELECT request,result FROM operations WHERE id=?1 AND status='verified'"));
  stmt.bind(1, operation_id);
  ZANDREL_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<Creation>();
  ZANDREL_ASSIGN(std::string request_text, stmt.text(0));
  ZANDREL_ASSIGN(std::optional<std::string> result_text, stmt.optional_text(1));
  // A verified row with a null result is treated as an error, not as missing proof.
  if (!result_text) return error("Missing persisted result");
  Creation creation;
  ZANDREL_ASSIGN(creation.request, parse_json(request_text));
  ZANDREL_ASSIGN(creation.result, parse_json(*result_text));
  return std::optional<Creation>(std::move(creation));
}

bool matches_creation(const Creation& creation, const std::string& universe_uuid, const json& doc) {
  const auto operation = string_member(creation.request, "operation");
  // Operations other than create and clone never prove ownership, even when verified.
  if (operation != "create" && operation != "clone") return false;
  if (string_member(creation.request, "universe_uuid") != universe_uuid) return false;
  const json* recorded = member(creation.result, "container_id");
  const json* actual = member(doc, "Id");
  // For example, recorded "abc" against Id "abc" matches; a missing Id on either side fails.
  return recorded && actual && json_equal(*recorded, *actual);
}

}  // namespace

Status owned(const db::Connection& db, const std::string& universe_uuid, const json& doc, const std::string& role) {
  const auto id = string_member(doc, "Id");
  // A container without a string Id skips the restore checks and must pass the creation path.
  if (id) {
    ZANDREL_ASSIGN(bool here, restore::restored_here(db, universe_uuid, *id));
    if (here) return ok_status();
    ZANDREL_ASSIGN(bool local, recovery::restored_locally(db, universe_uuid, *id));
    if (local) return ok_status();
  }
  const auto creation_operation = label(doc);
  if (!creation_operation) return error(role + " has no creation operation");
  ZANDREL_ASSIGN(auto creation, verified_creation(db, *creation_operation));
  if (!creation) return error(role + " is not recorded as a verified Zandrel universe on this host");
  if (!matches_creation(*creation, universe_uuid, doc)) return error(role + " container does not match its recorded creation");

  // The recorded container_id equals Id here, so Id is the recorded text.
  const std::string container_id = id.value_or("");
  // Migration and collection records are consulted only after the creation proof holds, and either
  // one revokes it.
  ZANDREL_ASSIGN(bool transferred, migration::transferred_away(db, universe_uuid, container_id));
  if (transferred)
    return error(role +
                 " container was transferred to another host by a completed migration; its original creation no "
                 "longer grants ownership");
  ZANDREL_ASSIGN(bool collected, migration::collected_absent(db, universe_uuid, container_id));
  if (collected)
    return error(role +
                 " container was proven absent when this universe was collected; its original creation no longer "
                 "grants ownership");
  return ok_status();
}

}  // namespace zandrel::lifecycle
