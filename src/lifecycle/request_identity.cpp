/*
 * Uses a request's compact serialisation as its identity text; a serialisation exception becomes
 * an error result.
 */
#include "lifecycle/request_identity.h"

namespace zandrel::lifecycle {

Result<std::string> request_identity(const json& request) {
  try {
    return dump_compact(request);
  } catch (const std::exception& ex) {
    return error(std::string("Request cannot be serialised: ") + ex.what());
  }
}

}  // namespace zandrel::lifecycle
