#pragma once
// A transfer authorization: the source's durable record that one checkpoint
// may be restored on one named destination host, with the exact handoff
// document that says so. At most one per authorize operation.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zandrel::store {

struct Authorization {
  std::string authorization_id;
  std::string operation_id;
  std::string universe_uuid;
  std::string checkpoint_operation_id;
  std::string destination_host_uuid;
  std::string handoff;  // the document's exact text
  std::string handoff_sha256;
  std::string state;  // issued, then as completion leaves it
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> outcome_sha256;
  std::optional<std::string> completed_by_operation;

  // Every column but the handoff text.
  json view() const;
};

// The states completion leaves an authorization in.
inline constexpr const char* kAuthorizationIssued = "issued";
inline constexpr const char* kCompletedRestored = "completed_restored";
inline constexpr const char* kEndedNotRestored = "ended_not_restored";

enum class AuthorizationKey { operation_id, authorization_id };

// The authorization whose `key` column holds `value`, if any.
Result<std::optional<Authorization>> authorization_by(const db::Connection& db, AuthorizationKey key,
                                                      const std::string& value);
// The universe's authorizations as views, oldest first.
Result<json> authorizations_view(const db::Connection& db, const std::string& universe_uuid);
// Every authorization ever issued for one reservation (its universe and
// checkpoint operation), whatever its state, oldest first, each as
// {authorization_id, state, destination_host_uuid}: an ended one still
// proves the checkpoint was handed over once.
Result<json> issued_for_reservation(const db::Connection& db, const std::string& universe_uuid,
                                    const std::string& checkpoint_operation_id);

// Records a new authorization in state "issued". The caller's transaction
// makes it one change with the reservation's.
Status insert_authorization(const db::Connection& db, const Authorization& a);

// What completion records from the destination's outcome: the final state,
// the outcome document's exact text and digest, and the completing
// operation. The caller's transaction makes it one change with the
// reservation's.
struct Completion {
  std::string state;  // kCompletedRestored or kEndedNotRestored
  std::string outcome;
  std::string outcome_sha256;
  std::string operation_id;
  std::int64_t at = 0;
};
Status complete_authorization(const db::Connection& db, const std::string& authorization_id, const Completion& c);
// The outcome text completion stored, nullopt while there is none (or no
// such authorization).
Result<std::optional<std::string>> recorded_outcome(const db::Connection& db, const std::string& authorization_id);

}  // namespace zandrel::store
