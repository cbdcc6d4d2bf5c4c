/*
 * Reports whether the outbox outcome file exists, what it hashes to now, and whether that equals
 * the outcome sha256 a historical result recorded.
 */
#include "ops/restore/outcome_check.h"

#include "common/clock.h"
#include "common/files.h"
#include "store/handoff_files.h"

#include <optional>

namespace zandrel::restore {

Result<json> verify_outcome(const store::Layout& layout, const json& historical_result) {
  auto authorization_id = string_member(historical_result, "authorization_id");
  if (!authorization_id) return error("Missing authorization_id");
  const json* outcome = member(historical_result, "outcome");
  // Without an outcome member or its sha256, "matches" is false even when the file is present.
  std::optional<std::string> expected = outcome ? string_member(*outcome, "sha256") : std::nullopt;
  const std::string file = join_path(layout.outbox_entry(*authorization_id), store::kOutcomeFile);
  // An absent file yields no digest rather than an error; other failures to read it are
  // propagated.
  ZANDREL_ASSIGN(std::optional<std::string> digest, store::digest_if_present(file));
  return json{{"observed_at", now()},
              {"file", file},
              {"present", digest.has_value()},
              {"sha256", digest ? json(*digest) : json(nullptr)},
              {"matches", digest && expected && *digest == *expected}};
}

}  // namespace zandrel::restore
