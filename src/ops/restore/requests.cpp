/*
 * Validates the destination requests. The universe uuid argument is accepted but not used by
 * either parser.
 */
#include "ops/restore/requests.h"

#include "journal/request_fields.h"

namespace zandrel::restore {

Result<HandoffRequest> parse_handoff(const json& request, const std::string&) {
  ZANDREL_ASSIGN(std::string id, journal::authorization_id_field(request));
  return HandoffRequest{id};
}

Result<AbortRequest> parse_abort(const json& request, const std::string&) {
  AbortRequest r;
  ZANDREL_ASSIGN(r.authorization_id, journal::authorization_id_field(request));
  const json* reclaim = member(request, "reclaim_processes");
  // An absent or null reclaim_processes keeps the default false. Any value that is not a boolean
  // is rejected instead of being coerced.
  if (reclaim && !reclaim->is_null()) {
    if (!reclaim->is_boolean()) return error("reclaim_processes must be true or false");
    r.reclaim_processes = reclaim->get<bool>();
  }
  ZANDREL_ASSIGN(r.authorization_ref, journal::text(request, "authorization_ref"));
  return r;
}

}  // namespace zandrel::restore
