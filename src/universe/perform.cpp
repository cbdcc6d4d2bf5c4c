/*
 * Inspects the container under the universe's name and applies the declared gates in a fixed order
 * (label, then reservation, then identity reuse), stopping at the first refusal. It also words the
 * refusal that operations absent from this build return.
 */
#include "universe/perform.h"

#include "host/labels.h"
#include "universe/gates.h"

namespace zandrel::universe {

Result<Lookup> look_up_and_gate(const journal::Context& ctx, const journal::Attempt& attempt, const Gates& gates) {
  ZANDREL_ASSIGN(Lookup lookup, ctx.podman.inspect(host::container_name(attempt.universe_uuid)));
  // When no container holds the name, the label gate passes.
  if (lookup && gates.managed_label && !host::labelled_for(*lookup, attempt.universe_uuid))
    return error("Target is not managed by Zandrel");
  if (!gates.reserved_action.empty())
    ZANDREL_TRY(refuse_if_reserved(ctx.db, attempt.universe_uuid, std::string(gates.reserved_action)));
  if (!gates.identity_action.empty())
    ZANDREL_TRY(refuse_identity_reuse(ctx.db, attempt.universe_uuid, std::string(gates.identity_action)));
  return lookup;
}

Result<json> not_available(std::string_view name) {
  return error("Operation " + std::string(name) + " is not available in this build");
}

}  // namespace zandrel::universe
