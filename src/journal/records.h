#pragma once
// The one reader of recorded operations: the journal's own rows by operation
// ID, the attempts of one operation, and the verified operations that
// produced a given container. Ownership, snapshot provenance, clone, replay
// and the retry guards all ask here.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::journal {

struct RecordedOperation {
  std::string request_text;  // the request identity, as stored
  std::string status;        // pending, verified or failed
  std::optional<std::string> result_text;

  bool verified() const { return status == "verified"; }
  // The stored request and result parsed; a missing result reads as null.
  Result<json> request() const;
  Result<json> result() const;
};

// The operation recorded under `operation_id`, if any.
Result<std::optional<RecordedOperation>> recorded(const db::Connection& db, const std::string& operation_id);

// When the verifying attempt of an operation finished: integer seconds, or
// null when no attempt verified it.
Result<json> verified_at(const db::Connection& db, const std::string& operation_id);

// The earliest start time (seconds) of an attempt of this operation before
// `attempt_id`, or nullopt when this is its first attempt. Start and stop use
// it to bound what a retry may do.
Result<std::optional<std::int64_t>> earlier_attempt(const db::Connection& db, const std::string& operation_id,
                                                    std::int64_t attempt_id);

// The failure records of every failed attempt of the operation, oldest
// first (records that do not parse are skipped).
Result<std::vector<json>> attempt_failures(const db::Connection& db, const std::string& operation_id);

// Whether a verified operation of one of `kinds` (its request's operation
// name), for `universe_uuid` when given, recorded `container_id` as the
// container_id of its result.
Result<bool> verified_producer(const db::Connection& db, std::initializer_list<std::string_view> kinds,
                               const std::optional<std::string>& universe_uuid, const std::string& container_id);

}  // namespace zandrel::journal
