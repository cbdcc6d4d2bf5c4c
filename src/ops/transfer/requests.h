#pragma once
// The validated fields of the transfer operations.

#include "common/json.h"
#include "common/result.h"

#include <string>

namespace zandrel::transfer {

struct AuthorizeRequest {
  std::string checkpoint_operation_id;
  std::string destination_host_uuid;
  std::string authorization_ref;
};
// Completion and retirement name the authorization they act on.
struct AuthorizationRequest {
  std::string authorization_id;
};

Result<AuthorizeRequest> parse_authorize(const json& request, const std::string& universe_uuid);
Result<AuthorizationRequest> parse_authorization(const json& request, const std::string& universe_uuid);

}  // namespace zandrel::transfer
