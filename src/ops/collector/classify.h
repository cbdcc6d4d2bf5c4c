#pragma once
// Classification of one candidate from what the database, Podman, the
// cgroups and the runtime processes show now. It changes nothing, and age
// plays no part in it: only observed facts decide a class and its
// blockers. The plan classifies every candidate it examines; the apply
// classifies each target again immediately before its effect.

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"
#include "ops/collector/candidate.h"
#include "store/layout.h"
#include "store/reservation.h"

#include <optional>
#include <string>

namespace zandrel::collector {

// `inspection` is the document of "zandrel-<universe_uuid>" when a
// container has that name; `containers` is the host's container list.
Result<Candidate> classify_reservation(const db::Connection& db, const store::Layout& layout,
                                       const std::string& universe_uuid, const store::Reservation& reservation,
                                       const std::optional<json>& inspection, const json& containers,
                                       const std::string& host_uuid);

// `claim` is an object of `unresolved_claims`; `inspection` that of
// "zandrel-<claim universe_uuid>" when a container has that name.
Result<Candidate> classify_claim(const db::Connection& db, const json& claim, const std::optional<json>& inspection);

// Presence and size of directory/file_name, without following a link and
// without reading it: {"present": true, "bytes": n} for a regular file,
// else {"present": false}.
json artifact_facts(const std::string& directory, const std::string& file_name);

// The reservation states that still owe a decision.
bool open_reservation_state(const std::string& state);

}  // namespace zandrel::collector
