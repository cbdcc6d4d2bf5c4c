/*
 * Runs Podman's container listing under the inspect bound and returns the parsed answer only when
 * it is a JSON array; a parse error is passed back unchanged.
 */
#include "transfer/all_containers.h"

#include "lifecycle/podman.h"

namespace zandrel::transfer {

Result<json> all_containers() {
  ZANDREL_ASSIGN(std::string out, lifecycle::podman(lifecycle::kInspectBound, {"ps", "--all", "--format", "json"}));
  ZANDREL_ASSIGN(json list, parse_json(out));
  if (!list.is_array()) return error("Invalid inventory");
  return list;
}

}  // namespace zandrel::transfer
