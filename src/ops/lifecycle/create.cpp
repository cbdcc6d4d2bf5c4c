/*
 * Creates a universe's container with labels naming the universe and the creation operation. It
 * then inspects the container and reports it in the shape built by create_result, which clone also
 * uses for its own result. On a retry, an existing container is accepted only when its label shows
 * this same operation.
 */
#include "ops/lifecycle/create.h"

#include "host/commands.h"
#include "host/labels.h"
#include "host/podman.h"

namespace zandrel::lifecycle {

// Status and Id become null when the inspection lacks them. The values network "none" and started
// false are fixed here and not read from the document.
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

Result<json> create(const journal::Context& ctx, const journal::Attempt& attempt, const CreateRequest& request,
                    const universe::Lookup& inspection) {
  const std::string name = host::container_name(attempt.universe_uuid);
  // Reusing the container this operation already made keeps a retry from creating a second one.
  if (inspection) {
    // An earlier attempt of this operation may have created it already.
    if (host::label(*inspection) != attempt.operation_id)
      return error("Universe already exists under another creation operation");
  } else {
    const host::Labels labels{{host::kUniverseLabel, attempt.universe_uuid},
                              {host::kCreationOperationLabel, attempt.operation_id}};
    ZANDREL_TRY(ctx.podman.call(host::kPodmanActionBound,
                                host::podman_args::create(name, labels, request.image, request.command)));
  }
  // The container is inspected again even right after creating it, so the result reflects what
  // Podman reports now.
  ZANDREL_ASSIGN(std::optional<json> created, ctx.podman.inspect(name));
  if (!created) return error("Created container not observable");
  return create_result(*created, attempt.universe_uuid);
}

}  // namespace zandrel::lifecycle
