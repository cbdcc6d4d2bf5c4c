/*
 * Creates, or on retry adopts, a universe's container and reports it through create_result, which
 * clone also uses as the core of its result. create runs podman create only when perform found
 * nothing under the universe's name. It then always re-inspects by name, so the result reflects
 * the container actually present.
 */
#include "lifecycle/create.h"

#include "common/host_commands.h"
#include "lifecycle/podman.h"

namespace zandrel::lifecycle {

// status, network and started are fixed values; state and container_id become null when the
// inspect document lacks them.
json create_result(const json& doc, const std::string& universe_uuid) {
  const json* state = member(doc, "State");
  const json* status = state ? member(*state, "Status") : nullptr;
  const json* id = member(doc, "Id");
  return json{{"status", "verified"},
              {"state", status ? *status : json(nullptr)},
              {"universe_uuid", universe_uuid},
              {"container_id", id ? *id : json(nullptr)},
              {"network", "none"},
              {"started", false}};
}

Result<json> create(const std::string& universe_uuid, const std::string& operation_id, const request::Create& request,
                    const std::optional<json>& existing) {
  const std::string name = container_name(universe_uuid);
  if (existing) {
    // An earlier attempt of this operation may have created it already.
    if (label(*existing) != operation_id) return error("Universe already exists under another creation operation");
  } else {
    const host::Labels labels{{kUniverseLabel, universe_uuid}, {kCreationOperationLabel, operation_id}};
    ZANDREL_TRY(podman(kPodmanActionBound, host::podman_args::create(name, labels, request.image, request.command)));
  }
  ZANDREL_ASSIGN(std::optional<json> created, inspect(name));
  if (!created) return error("Created container not observable");
  return create_result(*created, universe_uuid);
}

}  // namespace zandrel::lifecycle
