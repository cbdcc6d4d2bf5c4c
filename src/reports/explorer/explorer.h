#pragma once
// Container details: one container, possibly nested inside up to three
// others, described through the rootful Podman of the host or of each parent
// in turn. Nothing is ever started; everything is labelled with where it was
// observed.

#include "common/json.h"
#include "common/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zandrel::explorer {

// The report for request member `container_path`.
Result<json> inspect(const json& request);

// {"status": "observed", "data": value} or {"status": "unavailable", "reason": error}.
json observed(const Result<json>& result);

// The pieces of the report, from Podman's answers.
Result<std::vector<std::string>> container_path(const json& request);
json configuration(const json& doc);
json storage(const Result<json>& sized_inspection);
Result<json> metric_samples(const json& stats);
Result<json> nested_inventory(const json& listing);
std::string presentation(const json& children);

}  // namespace zandrel::explorer
