/*
 * Two gates checked before lifecycle operations touch a universe: one reads the reservation row
 * and then the restore claims, the other reads the collection tombstone. A lookup error is
 * returned as it is, while a refusal is built with failure(). That refusal carries a message
 * naming the action and the stored evidence as details, so callers can tell a refusal from a
 * database error.
 */
#include "universe/gates.h"

#include "store/claim.h"
#include "store/collection.h"
#include "store/reservation.h"

namespace zandrel::universe {
namespace {

// A missing or non-string member prints as nothing in the refusal message instead of making the
// refusal itself fail.
std::string string_or_empty(const json& object, const char* key) { return string_member(object, key).value_or(""); }

}  // namespace

Status refuse_if_reserved(const db::Connection& db, const std::string& universe_uuid, const std::string& action) {
  ZANDREL_ASSIGN(auto held, store::reservation(db, universe_uuid));
  if (held) {
    // A reservation row decides alone; claims are not consulted.
    if (held->state == "released" || held->state == "collected") return ok_status();
    return failure("Universe " + universe_uuid + " is reserved by migration operation " + held->operation_id +
                       " (state " + held->state + "); " + action + " is refused while the reservation exists",
                   json{{"reservation", held->view()}});
  }
  // Reached only when no reservation row exists. unresolved_claim decides which claim states
  // count; the tests refuse restoring and restore_failed and pass restored and not_restored.
  ZANDREL_ASSIGN(auto claim, store::unresolved_claim(db, universe_uuid));
  if (!claim) return ok_status();
  return failure("Universe " + universe_uuid + " has an unresolved restore claim for authorization " +
                     string_or_empty(*claim, "authorization_id") + " (state " + string_or_empty(*claim, "state") +
                     "); " + action +
                     " is refused until migration_restore verifies it or migration_restore_abort "
                     "closes it",
                 json{{"restore_claim", *claim}});
}

Status refuse_identity_reuse(const db::Connection& db, const std::string& universe_uuid, const std::string& action) {
  ZANDREL_ASSIGN(auto stone, store::tombstone(db, universe_uuid));
  if (!stone) return ok_status();
  // The details rebuild the tombstone from chosen fields, with null for any field the stored row
  // lacks.
  return failure("Universe " + universe_uuid + " was collected on this host by garbage collection operation " +
                     string_or_empty(*stone, "collected_by_operation") + " (class " + string_or_empty(*stone, "class") +
                     "); " + action +
                     " with this universe UUID is refused, because reusing a collected identity requires a verified "
                     "handoff restore or an explicit replacement procedure",
                 json{{"tombstone",
                       {{"universe_uuid", universe_uuid},
                        {"class", member_or_null(*stone, "class")},
                        {"class_number", member_or_null(*stone, "class_number")},
                        {"collected_by_operation", member_or_null(*stone, "collected_by_operation")},
                        {"collected_at", member_or_null(*stone, "collected_at")}}}});
}

}  // namespace zandrel::universe
