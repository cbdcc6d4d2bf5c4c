#pragma once
// A reservation: the source host's durable record that one universe is being
// migrated away under one checkpoint operation. Its detail only grows; it
// leaves the live table only by being archived into the history.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::store {

struct Reservation {
  std::string operation_id;
  std::string container_id;
  std::string image_id;  // without "sha256:"
  std::string source_host_uuid;
  std::string destination_host_uuid;
  std::string container_started_at;
  std::string state;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> detail;

  // The JSON form used in results, failure details and status.
  json view() const;
  // The stored detail when it is a JSON object, else an empty object: the
  // starting point of every extension of the detail.
  json detail_value() const;
};

// The universe's reservation, if any. The schema is applied when the state is opened.
Result<std::optional<Reservation>> reservation(const db::Connection& db, const std::string& universe_uuid);
// Every live reservation with its universe, oldest first.
Result<std::vector<std::pair<std::string, Reservation>>> reservations(const db::Connection& db);

// Sets state and detail (replacing the stored detail whole).
Status set_state(const db::Connection& db, const std::string& universe_uuid, const std::string& state,
                 const json& detail);
// Sets the state and copies every key of `patch` (when it is an object) into
// the stored detail, so earlier evidence is never dropped. "Reservation not
// found" when the universe has none.
Status merge_state(const db::Connection& db, const std::string& universe_uuid, const std::string& state,
                   const json& patch);
// Moves the reservation into the history when it is still in `state`; true
// when a row was archived. The caller provides the transaction that makes the
// copy and the removal atomic.
Result<bool> archive_reservation(const db::Connection& db, const std::string& universe_uuid, const std::string& state,
                                 const std::string& by_operation);
// Whether a reservation of this container (live or archived) reached
// "transferred".
Result<bool> transferred_away(const db::Connection& db, const std::string& universe_uuid,
                              const std::string& container_id);
// The universe's archived reservations, oldest first.
Result<json> history_view(const db::Connection& db, const std::string& universe_uuid);

}  // namespace zandrel::store
