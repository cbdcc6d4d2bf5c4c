#pragma once
// The steps of one restore run, shared by a fresh claim and a retry: launch
// (one run of the scoped restore command), finalize (verification from
// outside, then ownership and the outcome, or the failure held on the
// claim) and the verified result.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "store/claim.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zandrel::restore {

inline constexpr const char* kRestoreLogFile = "restore.log";

struct RestoreRun {
  const journal::Context& ctx;
  const journal::Attempt& attempt;
  std::string container_name;  // zandrel-<universe>
  std::string dir;             // the operation directory
};

// `graph_root` is the preflight's space report for the graph root: with a
// path the command runs under the restore space watch.
Result<json> launch(const RestoreRun& run, const store::Claim& claim, bool relaunch, const json& graph_root);

Result<json> finalize(const RestoreRun& run, std::int64_t launched_attempt, const store::Claim& claim,
                      std::optional<int> exit_code, bool resumed, json prevention);

// The answer of a verified claim; publishes its outcome again when the
// outbox lost or altered it.
Result<json> restored_result(const RestoreRun& run, const store::Claim& claim, bool resumed);

// <dir>/<prefix><n><suffix>
std::string attempt_file(const RestoreRun& run, const char* prefix, std::int64_t n, const char* suffix);

}  // namespace zandrel::restore
