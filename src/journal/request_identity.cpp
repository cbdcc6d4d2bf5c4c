/*
 * Turns a request into its identity text; a serialisation exception becomes an error result
 * instead.
 */
#include "journal/request_identity.h"

namespace zandrel::journal {

Result<std::string> request_identity(const json& request) {
  try {
    return dump_compact(request);
  } catch (const std::exception& ex) {
    return error(std::string("Request cannot be serialised: ") + ex.what());
  }
}

}  // namespace zandrel::journal
