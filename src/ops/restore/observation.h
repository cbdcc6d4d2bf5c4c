#pragma once
// The destination's view of a universe at one moment, embedded in outcome
// documents and abort results.

#include "common/json.h"
#include "common/result.h"
#include "host/podman.h"

#include <string>

namespace zandrel::restore {

// {observed_at, universe_container: the universe observation,
//  labelled_containers: every container labelled for the universe as
//  {id, names, state}}.
Result<json> observation(const host::Podman& podman, const std::string& universe_uuid);

// The containers of a listing whose universe label is `universe_uuid`.
json labelled_containers(const json& listing, const std::string& universe_uuid);

}  // namespace zandrel::restore
