/*
 * Builds the preflight report. The shared assessment's blockers get one more if a reservation is
 * held, and compatible is true only when no blocker remains; the report's status is "verified"
 * either way.
 */
#include "ops/migration/preflight.h"

#include "ops/migration/assessment.h"
#include "store/reservation.h"

namespace zandrel::migration {

Result<json> preflight(const journal::Context& ctx, const journal::Attempt& attempt, const SourceFacts& request,
                       const universe::Lookup& inspection) {
  ZANDREL_ASSIGN(Assessment a, assess(ctx, attempt.universe_uuid, request, inspection, false));
  // Preflight passes no reservation gate: a reservation, in any state, is
  // one more reason reported.
  ZANDREL_ASSIGN(auto held, store::reservation(ctx.db, attempt.universe_uuid));
  if (held)
    a.blockers.push_back("universe is already reserved by migration operation " + held->operation_id + " (state " +
                         held->state + ")");
  // compatible is computed after the reservation blocker is added, so a held reservation alone
  // makes the universe incompatible.
  const bool compatible = a.blockers.empty();
  return json{{"status", "verified"},
              {"operation", "migration_preflight"},
              {"universe_uuid", attempt.universe_uuid},
              {"compatible", compatible},
              {"blockers", std::move(a.blockers)},
              {"facts", std::move(a.facts)},
              {"reservation", held ? held->view() : json(nullptr)},
              {"effects", "none: preflight does not reserve, suspend, signal or write artifacts"},
              {"scope", kCheckpointScope}};
}

}  // namespace zandrel::migration
