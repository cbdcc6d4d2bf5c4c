/*
 * Decides whether this host owns a container of a universe, using the journal and the migration
 * tables. owned() first tries a verified destination restore, then a verified local restore, both
 * keyed by the inspect document's Id. Otherwise it falls back to the creation operation named by
 * the container's label, which must be a verified create or clone of this universe whose recorded
 * container_id equals the Id. A completed transfer or an absent-at-collection record of that
 * container then revokes ownership. verified_owner takes no universe and asks only whether any
 * restored claim or verified create or clone produced the container.
 */
#include "universe/ownership.h"

#include "host/labels.h"
#include "journal/records.h"
#include "store/claim.h"
#include "store/collection.h"
#include "store/reservation.h"

#include <optional>

namespace zandrel::universe {
namespace {

// True only when the member exists, is a string and equals the expected text; a number never
// matches.
bool string_is(const json& object, const char* key, std::string_view expected) {
  auto value = string_member(object, key);
  return value && *value == expected;
}

struct Creation {
  json request;
  json result;
};

// The verified create or clone recorded under `operation_id`.
Result<std::optional<Creation>> verified_creation(const db::Connection& db, const std::string& operation_id) {
  ZANDREL_ASSIGN(auto entry, journal::recorded(db, operation_id));
  // An unknown or unverified operation is no creation at all, which owned() reports as not
  // recorded; a verified one without result text is an error instead.
  if (!entry || !entry->verified()) return std::optional<Creation>();
  if (!entry->result_text) return error("Missing persisted result");
  Creation creation;
  ZANDREL_ASSIGN(creation.request, entry->request());
  ZANDREL_ASSIGN(creation.result, entry->result());
  return std::optional<Creation>(std::move(creation));
}

bool matches_creation(const Creation& creation, const std::string& universe_uuid, const json& doc) {
  const auto operation = string_member(creation.request, "operation");
  // string_member yields no value for a missing or non-string member, and that compares unequal to
  // both names.
  if (operation != "create" && operation != "clone") return false;
  if (string_member(creation.request, "universe_uuid") != universe_uuid) return false;
  const json* recorded = member(creation.result, "container_id");
  const json* actual = member(doc, "Id");
  // Compared as JSON values, so a recorded 2 does not match an Id of 2.0.
  return recorded && actual && json_equal(*recorded, *actual);
}

}  // namespace

Result<bool> restored_here(const db::Connection& db, const std::string& universe_uuid,
                           const std::string& container_id) {
  ZANDREL_ASSIGN(auto operations, store::restored_claim_operations(db, universe_uuid, container_id));
  // Each restored claim naming this container offers its restore operation. The first one verified
  // in the journal as a migration_restore of this universe with this container returns true, and a
  // parse error in any verified entry stops the search with that error.
  for (const std::string& operation_id : operations) {
    ZANDREL_ASSIGN(auto entry, journal::recorded(db, operation_id));
    if (!entry || !entry->verified()) continue;
    ZANDREL_ASSIGN(json request, entry->request());
    ZANDREL_ASSIGN(json result, entry->result());
    if (string_is(request, "operation", "migration_restore") && string_is(request, "universe_uuid", universe_uuid) &&
        string_is(result, "container_id", container_id))
      return true;
  }
  return false;
}

Result<bool> restored_locally(const db::Connection& db, const std::string& universe_uuid,
                              const std::string& container_id) {
  return journal::verified_producer(db, {"migration_restore_local"}, universe_uuid, container_id);
}

Result<bool> verified_owner(const db::Connection& db, const std::string& container_id) {
  ZANDREL_ASSIGN(bool claimed, store::restored_claim_exists(db, container_id));
  if (claimed) return true;
  // No universe filter: a claim or a creation for any universe counts.
  return journal::verified_producer(db, {"create", "clone"}, std::nullopt, container_id);
}

Status owned(const db::Connection& db, const std::string& universe_uuid, const json& doc, const std::string& role) {
  const auto id = string_member(doc, "Id");
  // Both restore checks need a string Id; without one, only the creation path remains.
  if (id) {
    ZANDREL_ASSIGN(bool here, restored_here(db, universe_uuid, *id));
    if (here) return ok_status();
    ZANDREL_ASSIGN(bool local, restored_locally(db, universe_uuid, *id));
    if (local) return ok_status();
  }
  const auto creation_operation = host::label(doc);
  if (!creation_operation) return error(role + " has no creation operation");
  ZANDREL_ASSIGN(auto creation, verified_creation(db, *creation_operation));
  if (!creation) return error(role + " is not recorded as a verified Zandrel universe on this host");
  if (!matches_creation(*creation, universe_uuid, doc))
    return error(role + " container does not match its recorded creation");

  // The recorded container_id equals Id here, so Id is the recorded text.
  const std::string container_id = id.value_or("");
  ZANDREL_ASSIGN(bool transferred, store::transferred_away(db, universe_uuid, container_id));
  if (transferred)
    return error(role +
                 " container was transferred to another host by a completed migration; its original creation no "
                 "longer grants ownership");
  ZANDREL_ASSIGN(bool collected, store::collected_absent(db, universe_uuid, container_id));
  if (collected)
    return error(role +
                 " container was proven absent when this universe was collected; its original creation no longer "
                 "grants ownership");
  return ok_status();
}

}  // namespace zandrel::universe
