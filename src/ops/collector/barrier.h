#pragma once
// An ordering hook for tests that run the daemon: with
// ZANDREL_TEST_COLLECTOR_BARRIER_DIR set and an arm file present for the
// apply, a class 2 collection stops between its commit and its
// verification until an outside controller releases it. Every control file
// must be root's own, private and exact; anything else fails closed.

#include "common/json.h"
#include "common/result.h"
#include "ops/collector/request.h"

#include <optional>
#include <string>

namespace zandrel::collector {

// nullopt when the hook is not engaged (or not armed); the evidence once
// released; an error when it failed closed.
Result<std::optional<json>> post_commit_test_barrier(const std::string& operation_id, const Target& target);
json failed_barrier_evidence(const std::string& error_text);

}  // namespace zandrel::collector
