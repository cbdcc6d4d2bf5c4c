/*
 * Assesses whether an owned universe container can be checkpointed, collecting every unmet
 * condition as a blocker string rather than failing. assess records container blockers and runtime
 * facts, and for a running container gathers process facts and space facts. space_facts sizes the
 * writable layer, checks the Podman graph root and judges free space on both the migrations
 * directory and the graph root. Errors are returned only when a query fails or the container or
 * its ID is missing.
 */
#include "ops/migration/assessment.h"

#include "common/clock.h"
#include "common/text.h"
#include "host/commands.h"
#include "host/container_state.h"
#include "host/df.h"
#include "host/labels.h"
#include "host/paths.h"
#include "host/podman.h"
#include "host/runtime_kit.h"
#include "ops/migration/process_facts.h"
#include "ops/migration/source_blockers.h"
#include "store/host_uuid.h"
#include "universe/ownership.h"

namespace zandrel::migration {

Result<json> space_facts(const journal::Context& ctx, const std::string& container_id, std::uint64_t memory_current,
                         std::vector<std::string>& blockers) {
  ZANDREL_ASSIGN(std::string sized,
                 ctx.podman.call(host::kPodmanListBound, host::podman_args::container_inspect_sized(container_id)));
  ZANDREL_ASSIGN(json sized_docs, parse_json(sized));
  const std::uint64_t writable_layer = writable_layer_bytes(sized_docs);
  ZANDREL_ASSIGN(std::string graph_root, ctx.podman.graph_root(host::kPodmanListBound));
  // A foreign graph root is a blocker, not an error, so the space on it is still measured and
  // reported in the same assessment.
  if (graph_root != host::kPodmanGraphRoot)
    blockers.push_back("Podman graph root " + graph_root + " is not the qualified default store " +
                       host::kPodmanGraphRoot);
  // The required room is derived from both the memory the dump must hold and the writable layer.
  const std::uint64_t required = required_bytes(memory_current, writable_layer);

  // Both filesystems must each hold the room on their own.
  json available = json::object(), observations = json::object();
  // Each filesystem is judged against the whole required amount, never a share of it, since both
  // must hold the room on their own.
  for (const std::string& path : {ctx.layout.migrations(), graph_root}) {
    auto bytes = host::available_bytes(path);
    observations[path] = host::space_observation(bytes);
    // An unreadable free space is recorded as null, and judge_space receives the empty value to
    // decide on it.
    available[path] = bytes ? json(*bytes) : json(nullptr);
    judge_space(path, bytes, required, blockers);
  }
  return json{{"writable_layer_bytes", writable_layer},
              {"required_bytes", required},
              {"available_bytes", std::move(available)},
              {"space_observations", std::move(observations)}};
}

Result<Assessment> assess(const journal::Context& ctx, const std::string& universe_uuid, const SourceFacts& request,
                          const universe::Lookup& inspection, bool recheck) {
  if (!inspection) return error("Universe container not found");
  const json& doc = *inspection;
  ZANDREL_TRY(universe::owned(ctx.db, universe_uuid, doc, "Migration source"));

  Assessment a;
  // The exact document assessed is kept so the reservation later records this run's StartedAt, not
  // a newer one.
  a.observed = doc;
  ZANDREL_ASSIGN(std::string host_uuid, store::host_uuid(ctx.db));
  ZANDREL_ASSIGN(json images, ctx.podman.images());
  a.blockers = container_blockers(request, doc, host_uuid, images);
  json runtime = host::runtime_facts(a.blockers);

  // A stopped container has no processes and no dump to make room for.
  json processes = nullptr, space = nullptr;
  // Any state other than running leaves processes and space null.
  if (host::status(doc) == "running") {
    std::uint64_t memory = 0;
    // Without a libpod scope, memory stays 0, so required room comes from the writable layer
    // alone; the missing scope is itself a blocker.
    if (auto scope = libpod_scope(doc)) {
      ProcessFacts found = process_facts(*scope, recheck, a.blockers);
      processes = std::move(found.facts);
      memory = found.memory_bytes;
    } else {
      a.blockers.push_back("container cgroup is not an observable Podman libpod scope");
    }
    const auto id = string_member(doc, "Id");
    // A running container without an ID cannot be sized, so this ends the assessment as an error.
    if (!id) return error("Universe container has no ID");
    ZANDREL_ASSIGN(space, space_facts(ctx, *id, memory, a.blockers));
  }

  const json* log_config = nested(doc, "HostConfig", "LogConfig");
  a.facts = json{{"observed_at", now()},
                 {"host_uuid", host_uuid},
                 {"container", host::state_view(doc)},
                 {"image_id", host::bare_image_id(request.image)},
                 {"network_mode", copy_or_null(nested(doc, "HostConfig", "NetworkMode"))},
                 {"log_driver", log_config ? copy_or_null(member(*log_config, "Type")) : json(nullptr)},
                 {"runtime", std::move(runtime)},
                 {"processes", std::move(processes)},
                 {"space", std::move(space)}};
  return a;
}

}  // namespace zandrel::migration
