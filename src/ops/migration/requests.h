#pragma once
// The validated fields of the migration source operations.

#include "common/json.h"
#include "common/result.h"

#include <string>

namespace zandrel::migration {

// The source-side assessment and the checkpoint are bound to the same facts.
struct SourceFacts {
  std::string container_id;
  std::string image;
  std::string source_host_uuid;
  std::string destination_host_uuid;
};

Result<SourceFacts> parse_source_facts(const json& request, const std::string& universe_uuid);

}  // namespace zandrel::migration
