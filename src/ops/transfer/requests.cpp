/*
 * Turns raw request JSON into the transfer request structs through the journal's shared field
 * validators. The universe UUID parameter is accepted but not read.
 */
#include "ops/transfer/requests.h"

#include "journal/request_fields.h"

namespace zandrel::transfer {

Result<AuthorizeRequest> parse_authorize(const json& request, const std::string&) {
  AuthorizeRequest r;
  ZANDREL_ASSIGN(r.checkpoint_operation_id, journal::checkpoint_operation_id_field(request));
  ZANDREL_ASSIGN(r.destination_host_uuid,
                 journal::uuid_field(request, "destination_host_uuid", "destination_host_uuid must be a UUID"));
  // authorization_ref is taken as plain text with no form check.
  ZANDREL_ASSIGN(r.authorization_ref, journal::text(request, "authorization_ref"));
  return r;
}

Result<AuthorizationRequest> parse_authorization(const json& request, const std::string&) {
  ZANDREL_ASSIGN(std::string id, journal::authorization_id_field(request));
  return AuthorizationRequest{id};
}

}  // namespace zandrel::transfer
