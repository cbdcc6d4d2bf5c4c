#pragma once
// What a collection does to the host, and the proof from outside that it
// happened: a terminal reservation becomes a collected reservation with a
// tombstone; a failed restore claim is handed to the restore abort. Each
// effect's progress is one row of garbage_collection_effects, which is what
// a re-run after a crash recovers instead of repeating the effect.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "ops/collector/candidate.h"
#include "ops/collector/request.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zandrel::collector {

// One entry into the restore abort on the collector's behalf.
struct AbortCall {
  std::string operation_id;  // the apply's: it is recorded as the claim's closer
  std::string universe_uuid;
  std::string authorization_id;
  std::string authorization_ref;
  bool reclaim_processes = false;
  std::optional<json> occupant;  // the inspection taken just before
};
// The restore abort itself lives with the restore operations; the registry
// lends it to the collector.
using RestoreAbort = std::function<Result<json>(const journal::Context&, const AbortCall&)>;

// Effect rows and reclaim reservations.
Status record_effect(const db::Connection& db, const std::string& operation_id, const Target& target,
                     const json& result);
Result<std::optional<json>> recorded_effect(const db::Connection& db, const std::string& operation_id,
                                            const std::string& candidate_key);
Result<std::uint64_t> reclaim_reservations(const db::Connection& db, const std::string& operation_id);
// The new count when reserved; nullopt when the allowance is spent.
Result<std::optional<std::uint64_t>> reserve_reclaim(const db::Connection& db, const std::string& operation_id,
                                                     const std::string& candidate_key,
                                                     std::uint64_t max_runtime_reclaims);
Result<bool> claim_closed_by(const db::Connection& db, const std::string& authorization_id,
                             const std::string& operation_id);

// Classes 1 and 2.
Result<json> collect_reservation(const journal::Context& ctx, const std::string& operation_id,
                                 const std::string& authorization_ref, const Target& target,
                                 const Candidate& fresh_candidate);
json verify_collection(const journal::Context& ctx, const Target& target, const json& class_number,
                       const json& container_before, const json& collected_from_state);
// The container facts observed before a collection, from a stored effect
// result: at its top level, or inside its outside verification.
json container_before_of(const json& effect_result);

// Class 3, in two steps so that a reclaim allowance is spent only on an
// abort that will be entered: the refusals that leave the abort unentered,
// then the entry itself.
struct AbortEntry {
  std::optional<json> occupant;
  json processes;
};
Result<AbortEntry> abort_precheck(const journal::Context& ctx, const Target& target, const Candidate& fresh_candidate,
                                  bool reclaim_processes);
Result<json> abort_failed_restore(const journal::Context& ctx, const RestoreAbort& restore_abort,
                                  const std::string& operation_id, const std::string& authorization_ref,
                                  const Target& target, const Candidate& fresh_candidate, bool reclaim_processes,
                                  const AbortEntry& entry);
// The delegated abort once its entry is recorded: its result verified from
// outside and recorded, or, when it returned an error, what is known of the
// claim it may have closed (an uncertain effect).
Result<json> enter_abort(const journal::Context& ctx, const RestoreAbort& restore_abort,
                         const std::string& operation_id, const std::string& authorization_ref, const Target& target,
                         const json& claim_before, bool reclaim_processes, const std::optional<json>& occupant);
json verify_abort(const journal::Context& ctx, const Target& target, const json& class_number, const json& claim_before,
                  bool reclaim_processes, const json& abort_result);

}  // namespace zandrel::collector
