/*
 * Reads the checkpoint operation ID from a recovery request into a CheckpointRequest; the universe
 * UUID is not used.
 */
#include "ops/recovery/requests.h"

#include "journal/request_fields.h"

namespace zandrel::recovery {

Result<CheckpointRequest> parse_checkpoint_reference(const json& request, const std::string&) {
  ZANDREL_ASSIGN(std::string id, journal::checkpoint_operation_id_field(request));
  return CheckpointRequest{id};
}

}  // namespace zandrel::recovery
