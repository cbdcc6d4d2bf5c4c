#pragma once
// How a journaled operation on one universe is performed: the universe's
// container is looked up once, the gates the operation declares are passed
// in their fixed order, and only then does the operation act. Operations
// declare themselves with `journaled`, which binds their parser, gates and
// performer into the journal's definition.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"

#include <any>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel::universe {

// The universe's container as found before the operation acts: nullopt when
// no container has the universe's name; its inspect document otherwise.
using Lookup = std::optional<json>;

struct Gates {
  // Refused unless the container found under the universe's name carries the
  // universe's label. Destination-side operations create their own
  // container and judge whatever holds the name themselves.
  bool managed_label = true;
  // The action the reservation gate names; empty: the operation passes it
  // (stop stays available on a reserved universe; the migration operations
  // apply their own rules).
  std::string_view reserved_action{};
  // The action the identity-reuse gate names; empty: not consulted (only
  // operations that make a container consult it).
  std::string_view identity_action{};
};

// Looks the universe's container up and applies the gates.
Result<Lookup> look_up_and_gate(const journal::Context& ctx, const journal::Attempt& attempt, const Gates& gates);

template <class Fields>
struct Journaled {
  Result<Fields> (*parse)(const json& request, const std::string& universe_uuid) = nullptr;
  Gates gates{};
  // A refusal the operation owes before anything is asked of Podman (a
  // command of an earlier attempt may still hold the container's lock, and
  // every Podman listing would wait for it); may be null.
  Status (*before_lookup)(const journal::Context& ctx, const journal::Attempt& attempt, const Fields& fields) = nullptr;
  Result<json> (*perform)(const journal::Context& ctx, const journal::Attempt& attempt, const Fields& fields,
                          const Lookup& inspection) = nullptr;
  // May be null: the replay then re-examines nothing beyond the observation.
  Result<journal::FreshCheck> (*fresh_check)(const journal::Context& ctx, const journal::Attempt& attempt,
                                             const json& stored_result) = nullptr;
};

template <class Fields>
journal::Definition journaled(const Journaled<Fields>& op) {
  journal::Definition definition;
  definition.parse = [parse = op.parse](const json& request, const std::string& universe) -> Result<journal::Fields> {
    Result<Fields> fields = parse(request, universe);
    if (!fields) return std::move(fields).error();
    return journal::Fields(std::move(fields).value());
  };
  definition.perform = [op](const journal::Context& ctx, const journal::Attempt& attempt,
                            const journal::Fields& fields) -> Result<json> {
    const Fields& own = std::any_cast<const Fields&>(fields);
    if (op.before_lookup) ZANDREL_TRY(op.before_lookup(ctx, attempt, own));
    ZANDREL_ASSIGN(Lookup lookup, look_up_and_gate(ctx, attempt, op.gates));
    return op.perform(ctx, attempt, own, lookup);
  };
  if (op.fresh_check) definition.fresh_check = op.fresh_check;
  return definition;
}

// An operation whose fields are validated and journaled but whose work is
// not part of this build: every attempt fails after the gates with
// "Operation <name> is not available in this build".
Result<json> not_available(std::string_view name);

}  // namespace zandrel::universe
