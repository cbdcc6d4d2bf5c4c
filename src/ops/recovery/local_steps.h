#pragma once
// The steps of one local restore after its command ran (or after an
// interrupted attempt's command ended): the verification from outside, the
// removal of a failed attempt's own container, and the two endings.

#include "common/json.h"
#include "common/result.h"
#include "journal/operation.h"
#include "store/reservation.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zandrel::recovery {

// One attempt's identity: the attempt whose command ran, its start, and
// where its memory came from.
struct LocalRun {
  const journal::Context& ctx;
  const journal::Attempt& attempt;
  std::string container_name;  // zandrel-<universe>
  std::string checkpoint_operation_id;
  std::string dir;  // the checkpoint's artifact directory
  std::int64_t launched_attempt = 0;
  std::int64_t started_at = 0;
  bool in_place = false;
};

const char* memory_source(bool in_place);

// <dir>/<prefix><launched attempt><suffix>
std::string attempt_path(const LocalRun& run, const char* prefix, const char* suffix);

// The first reason the inspected container is not the resumed universe;
// nullopt when it is.
std::optional<std::string> verify(const store::Reservation& reservation, const std::string& universe_uuid,
                                  const std::optional<json>& inspection, const std::string& restore_log_path,
                                  bool restore_log_preserved, std::int64_t started_at, bool in_place);

// Removes the container of a failed attempt from the archive only when
// this very attempt provably made it and nothing of it may still run.
Result<json> remove_own_failed_container(const journal::Context& ctx, const std::string& universe_uuid,
                                         const std::string& container_name, const std::optional<json>& inspection,
                                         std::int64_t started_at, const std::optional<json>& runtime_processes);

// Inspects the universe, settles the watch, keeps the restore log, and ends
// the attempt: the reservation archived, or the failure recorded on it.
Result<json> finish(const LocalRun& run, const store::Reservation& held, std::optional<int> exit_code, json prevention);

// The answer of a local restore whose success this operation recorded,
// from the archived reservation and a fresh inspection.
Result<json> restored_result(const LocalRun& run, const std::string& reserved_container_id, const json& recorded,
                             bool archived);

}  // namespace zandrel::recovery
