#include "lifecycle/perform.h"

namespace zandrel::lifecycle {

// No operation is performed by this build yet: every attempt fails plainly
// and is journaled as failed, so a later build re-runs it under the same ID.
Result<json> perform(const db::Connection&, std::int64_t, const std::string&, const std::string&,
                     const Request& request) {
  return error("Operation " + std::string(operation_name(request)) + " is not available in this build");
}

}  // namespace zandrel::lifecycle
