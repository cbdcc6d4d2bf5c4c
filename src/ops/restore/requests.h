#pragma once
// The validated fields of the destination operations.

#include "common/json.h"
#include "common/result.h"

#include <string>

namespace zandrel::restore {

// The destination preflight and the restore name the handoff they act on.
struct HandoffRequest {
  std::string authorization_id;
};
struct AbortRequest {
  std::string authorization_id;
  bool reclaim_processes = false;
  std::string authorization_ref;
};

Result<HandoffRequest> parse_handoff(const json& request, const std::string& universe_uuid);
Result<AbortRequest> parse_abort(const json& request, const std::string& universe_uuid);

}  // namespace zandrel::restore
