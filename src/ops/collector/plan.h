#pragma once
// The collection plan: a bounded, read-only classification of the host's
// open reservations and unresolved restore claims; and the two questions an
// apply asks of it for each target (what did the plan find, and do the
// proofs still hold now).

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/collector/candidate.h"
#include "ops/collector/request.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::collector {

Result<json> plan(const journal::Context& ctx, std::uint64_t max_candidates,
                  const std::optional<std::vector<std::string>>& scope);

// The first inspection whose "Name" is `name` or whose "Names" hold it.
std::optional<json> named(const json& inspections, const std::string& name);

// Every claim in restoring or restore_failed, oldest first.
Result<std::vector<json>> unresolved_claims(const db::Connection& db);
Result<std::optional<json>> one_claim(const db::Connection& db, const std::string& authorization_id);

// An inspection by name, with Podman's error kept as text instead of
// failing the caller: for verifications, which record what they could not
// see.
struct Quiet {
  std::optional<json> inspection;
  std::optional<std::string> error;
};
Quiet observe_quietly(const host::Podman& podman, const std::string& name);

// The plan record's candidate for the target when the plan found it
// collectable in the target's class; else a Failure.
Result<json> planned(const json& plan_record, const Target& target);
// A fresh classification of the target whose class is the target's and
// which has no blocker; else a Failure (or the error of an observation).
Result<Candidate> fresh(const journal::Context& ctx, const Target& target, const std::string& host_uuid);

}  // namespace zandrel::collector
