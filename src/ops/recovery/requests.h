#pragma once
// The validated fields of the recovery operations: each names the checkpoint
// operation whose reservation it settles.

#include "common/json.h"
#include "common/result.h"

#include <string>

namespace zandrel::recovery {

struct CheckpointRequest {
  std::string checkpoint_operation_id;
};

Result<CheckpointRequest> parse_checkpoint_reference(const json& request, const std::string& universe_uuid);

}  // namespace zandrel::recovery
