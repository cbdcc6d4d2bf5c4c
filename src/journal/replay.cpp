/*
 * Builds the answer to a retry of a verified operation without running it again. The stored result
 * is parsed, the operation's optional fresh check runs, then the verification time and a fresh
 * Podman observation are read, and all of them are put into one report.
 */
#include "journal/replay.h"

#include "journal/records.h"

namespace zandrel::journal {

// For example, a stored "abc" and an observed "abc" give true; a stored result with no
// container_id gives null whatever is observed.
json current_matches_recorded_container(const json& stored_result, const json& current) {
  auto recorded = string_member(stored_result, "container_id");
  if (!recorded) return nullptr;
  auto observed = string_member(current, "container_id");
  if (!observed) return false;
  return *observed == *recorded;
}

Result<json> replay(const Context& ctx, const Definition& op, const Attempt& attempt,
                    const std::optional<std::string>& stored_result) {
  // A verified operation with no stored result is refused here rather than replayed with an empty
  // result.
  if (!stored_result) return error("Missing persisted result");
  ZANDREL_ASSIGN(json stored, parse_json(*stored_result));
  std::optional<FreshCheck> check;
  // An error from the fresh check stops the replay before Podman is observed.
  if (op.fresh_check) {
    ZANDREL_ASSIGN(check, op.fresh_check(ctx, attempt, stored));
  }
  ZANDREL_ASSIGN(json at, verified_at(ctx.db, attempt.operation_id));
  ZANDREL_ASSIGN(json current, ctx.podman.observe(attempt.universe_uuid));
  json report{{"replayed", true},
              {"historical", true},
              {"notice", kReplayNotice},
              {"verified_at", at},
              {"current_matches_recorded_container", current_matches_recorded_container(stored, current)},
              {"original_result", stored},
              {"current", std::move(current)}};
  // Added last, so a check key equal to one of the report's own keys replaces that member.
  if (check) report[check->key] = std::move(check->value);
  return report;
}

}  // namespace zandrel::journal
