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
#include "store/host_uuid.h"
#include "universe/ownership.h"

namespace zandrel::migration {
namespace {

// State.CgroupPath when it names a libpod scope the daemon may read.
std::optional<std::string> libpod_scope(const json& doc) {
  const json* path = nested(doc, "State", "CgroupPath");
  if (!path || !path->is_string()) return std::nullopt;
  const std::string& text = path->get_ref<const std::string&>();
  if (text.size() < kShortestLibpodScope || !starts_with(text, kLibpodScopePrefix) ||
      text.find("..") != std::string::npos)
    return std::nullopt;
  return text;
}

// The room one filesystem must hold on its own.
std::uint64_t saturating_required(std::uint64_t memory, std::uint64_t writable_layer) {
  std::uint64_t required = 0;
  if (__builtin_mul_overflow(memory, 2, &required) || __builtin_add_overflow(required, writable_layer, &required))
    return UINT64_MAX;
  return host::plus_headroom(required);
}

Result<std::uint64_t> writable_layer_bytes(const host::Podman& podman, const std::string& container_id) {
  ZANDREL_ASSIGN(std::string text,
                 podman.call(host::kPodmanListBound, host::podman_args::container_inspect_sized(container_id)));
  ZANDREL_ASSIGN(json docs, parse_json(text));
  const json* size = docs.is_array() && !docs.empty() ? member(docs.front(), "SizeRw") : nullptr;
  const auto bytes = size ? json_u64(*size) : std::nullopt;
  return bytes.value_or(0);
}

}  // namespace

Result<json> space_facts(const journal::Context& ctx, const std::string& container_id, std::uint64_t memory_current,
                         std::vector<std::string>& blockers) {
  ZANDREL_ASSIGN(std::uint64_t writable_layer, writable_layer_bytes(ctx.podman, container_id));
  ZANDREL_ASSIGN(std::string graph_root, ctx.podman.graph_root(host::kPodmanListBound));
  if (graph_root != host::kPodmanGraphRoot)
    blockers.push_back("Podman graph root " + graph_root + " is not the qualified default store " +
                       host::kPodmanGraphRoot);
  const std::uint64_t required = saturating_required(memory_current, writable_layer);

  json available = json::object(), observations = json::object();
  for (const std::string& path : {ctx.layout.migrations(), graph_root}) {
    auto bytes = host::available_bytes(path);
    observations[path] = host::space_observation(bytes);
    if (!bytes) {
      blockers.push_back("available bytes under " + path + " could not be observed: " + bytes.error().message);
      available[path] = nullptr;
      continue;
    }
    available[path] = *bytes;
    if (*bytes < required)
      blockers.push_back(std::to_string(*bytes) + " bytes available under " + path + ", " + std::to_string(required) +
                         " required");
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
  a.observed = doc;
  std::vector<std::string>& blockers = a.blockers;
  ZANDREL_ASSIGN(std::string host_uuid, store::host_uuid(ctx.db));
  if (request.source_host_uuid != host_uuid)
    blockers.push_back("source_host_uuid " + request.source_host_uuid + " is not this host");
  if (request.destination_host_uuid == host_uuid) blockers.push_back("destination_host_uuid is this host");

  const auto id = string_member(doc, "Id");
  if (!id || *id != request.container_id) blockers.push_back("container_id does not match the universe container");
  const std::string image = host::bare_image_id(request.image);
  if (host::bare_image_id(string_member(doc, "Image").value_or("")) != image)
    blockers.push_back("image does not match the universe container image");
  ZANDREL_ASSIGN(json images, ctx.podman.images());
  bool present = false;
  for (const json& entry : images) present = present || host::image_id(entry) == image;
  if (!present) blockers.push_back("image is not present in the local store");

  const std::string status = host::status(doc);
  const bool running = status == "running";
  if (!running)
    blockers.push_back("container state " + status + " is not running; only a running process can be checkpointed");
  const json* network = nested(doc, "HostConfig", "NetworkMode");
  if (!network || !network->is_string() || network->get_ref<const std::string&>() != "none")
    blockers.push_back("network mode is not none");
  const json* mounts = member(doc, "Mounts");
  if (!mounts || !mounts->is_array() || !mounts->empty()) blockers.push_back("container has volumes or bind mounts");
  if (!is_false(nested(doc, "HostConfig", "Privileged")))
    blockers.push_back("container is privileged or its privilege mode is unknown");
  if (is_true(nested(doc, "Config", "Tty")))
    blockers.push_back("containers with a TTY are outside the qualified scope");

  json runtime = host::runtime_facts(blockers);

  json processes = nullptr, space = nullptr;
  if (running) {
    std::uint64_t memory = 0;
    if (auto scope = libpod_scope(doc)) {
      ProcessFacts found = process_facts(*scope, recheck, blockers);
      processes = std::move(found.facts);
      memory = found.memory_bytes;
    } else {
      blockers.push_back("container cgroup is not an observable Podman libpod scope");
    }
    if (!id) return error("Universe container has no ID");
    ZANDREL_ASSIGN(space, space_facts(ctx, *id, memory, blockers));
  }

  const json* log_config = nested(doc, "HostConfig", "LogConfig");
  a.facts = json{{"observed_at", now()},
                 {"host_uuid", host_uuid},
                 {"container", host::state_view(doc)},
                 {"image_id", image},
                 {"network_mode", copy_or_null(network)},
                 {"log_driver", log_config ? copy_or_null(member(*log_config, "Type")) : json(nullptr)},
                 {"runtime", std::move(runtime)},
                 {"processes", std::move(processes)},
                 {"space", std::move(space)}};
  return a;
}

}  // namespace zandrel::migration
