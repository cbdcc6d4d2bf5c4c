#include "ops/transfer/authorize.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "host/container_state.h"
#include "host/df.h"
#include "host/paths.h"
#include "host/sha256.h"
#include "journal/records.h"
#include "ops/transfer/publish.h"
#include "store/artifacts.h"
#include "store/authorization.h"
#include "store/handoff_files.h"
#include "store/host_uuid.h"
#include "store/reservation.h"

namespace zandrel::transfer {
namespace {

// What the verified checkpoint recorded about its artifacts.
struct CheckpointRecord {
  std::string archive_sha256;
  std::string manifest_sha256;
  std::uint64_t archive_bytes = 0;
};

Result<CheckpointRecord> checkpoint_record(const db::Connection& db, const std::string& checkpoint_operation_id,
                                           const std::string& universe_uuid) {
  ZANDREL_ASSIGN(auto entry, journal::recorded(db, checkpoint_operation_id));
  if (!entry) return error("The checkpoint operation is not recorded on this host");
  ZANDREL_ASSIGN(json request, entry->request());
  if (string_member(request, "operation") != "migration_checkpoint" ||
      string_member(request, "universe_uuid") != universe_uuid || !entry->verified())
    return error("The checkpoint operation is not a verified checkpoint of this universe");
  if (!entry->result_text) return error("Missing persisted checkpoint result");
  ZANDREL_ASSIGN(json result, entry->result());
  const json* archive = member(result, "archive");
  const json* manifest = member(result, "manifest");
  CheckpointRecord r;
  auto archive_sha256 = archive ? string_member(*archive, "sha256") : std::nullopt;
  if (!archive_sha256) return error("Missing recorded archive hash");
  auto manifest_sha256 = manifest ? string_member(*manifest, "sha256") : std::nullopt;
  if (!manifest_sha256) return error("Missing recorded manifest hash");
  const json* bytes = archive ? member(*archive, "bytes") : nullptr;
  auto archive_bytes = bytes ? json_u64(*bytes) : std::nullopt;
  if (!archive_bytes) return error("Missing recorded archive size");
  r.archive_sha256 = *archive_sha256;
  r.manifest_sha256 = *manifest_sha256;
  r.archive_bytes = *archive_bytes;
  return r;
}

Error refused(const std::string& message, const store::Reservation& held) {
  return failure(message, json{{"reservation", held.view()}});
}

// The manifest of the checkpoint names the same reservation this
// authorization is about; the first field that differs refuses.
Status manifest_matches(const json& manifest, const std::vector<std::pair<const char*, std::string>>& expected,
                        const store::Reservation& held) {
  for (const auto& [key, value] : expected)
    if (string_member(manifest, key) != value)
      return refused(std::string("The manifest ") + key + " does not match the reservation; nothing was authorized",
                     held);
  return ok_status();
}

Result<std::string> new_authorization_id() {
  ZANDREL_ASSIGN(std::string text, read_file(host::kRandomUuid));
  return std::string(trim(lossy_utf8(text)));
}

}  // namespace

Result<json> authorize(const journal::Context& ctx, const journal::Attempt& attempt, const AuthorizeRequest& request,
                       const universe::Lookup& inspection) {
  const std::string& universe = attempt.universe_uuid;
  ZANDREL_ASSIGN(std::string host_uuid, store::host_uuid(ctx.db));
  ZANDREL_ASSIGN(auto held, store::reservation(ctx.db, universe));
  if (!held)
    return failure("The universe has no migration reservation on this host; nothing to authorize", json::object());
  if (request.checkpoint_operation_id != held->operation_id)
    return refused("The reservation belongs to checkpoint operation " + held->operation_id + ", not " +
                       request.checkpoint_operation_id,
                   *held);
  if (request.destination_host_uuid != held->destination_host_uuid || held->source_host_uuid != host_uuid)
    return refused(
        "destination_host_uuid differs from the destination recorded by the checkpoint, or the reservation names "
        "another source host",
        *held);

  // An interrupted execution recorded the authorization: finish publishing it.
  ZANDREL_ASSIGN(auto earlier,
                 store::authorization_by(ctx.db, store::AuthorizationKey::operation_id, attempt.operation_id));
  if (earlier) return publish(ctx, universe, *earlier, true);

  if (held->state != "checkpointed")
    return refused("The reservation is in state " + held->state + "; only a checkpointed reservation can be authorized",
                   *held);
  ZANDREL_ASSIGN(CheckpointRecord recorded, checkpoint_record(ctx.db, request.checkpoint_operation_id, universe));
  ZANDREL_ASSIGN(json artifacts, store::verify_artifacts(ctx.layout, request.checkpoint_operation_id,
                                                         recorded.archive_sha256, recorded.manifest_sha256));
  if (artifacts["archive_sha256_matches"] != true || artifacts["manifest_sha256_matches"] != true)
    return failure("The preserved archive or manifest no longer hashes to the recorded values; nothing was authorized",
                   json{{"artifacts", artifacts}});

  if (!inspection)
    return refused(
        "The reserved source container is absent; its checkpointed state cannot be observed and nothing was "
        "authorized",
        *held);
  const json checkpointed = host::state_copy(*inspection, "Checkpointed");
  if (string_member(*inspection, "Id") != held->container_id || checkpointed != true ||
      host::process_active(*inspection))
    return failure("The source is not the reserved container in a checkpointed, stopped state; nothing was authorized",
                   json{{"observed", host::state_view(*inspection)},
                        {"checkpointed", checkpointed},
                        {"reservation", held->view()}});

  const std::string artifact_dir = ctx.layout.migration(request.checkpoint_operation_id);
  ZANDREL_ASSIGN(std::string manifest_text, read_file(join_path(artifact_dir, store::kManifestFile)));
  ZANDREL_ASSIGN(json manifest, parse_json(manifest_text));
  ZANDREL_TRY(manifest_matches(manifest,
                               {{"operation_id", request.checkpoint_operation_id},
                                {"universe_uuid", universe},
                                {"container_id", held->container_id},
                                {"image_id", held->image_id},
                                {"source_host_uuid", host_uuid},
                                {"destination_host_uuid", request.destination_host_uuid}},
                               *held));
  const json* runtime = member(manifest, "runtime");
  const json* digests = runtime ? member(*runtime, "sha256") : nullptr;
  const auto binary_sha256 = digests ? string_member(*digests, host::kRuntimeCriu) : std::nullopt;
  if (!binary_sha256 || !is_lower_hex(*binary_sha256, 64))
    return error("The manifest does not record the runtime binary SHA-256");
  const auto kernel = runtime ? string_member(*runtime, "kernel") : std::nullopt;
  if (!kernel || kernel->empty()) return error("The manifest does not record the kernel release");

  const std::string outbox = ctx.layout.outbox();
  auto available = host::available_bytes(outbox);
  if (!available)
    return failure(
        "Available space for the outbox could not be observed: " + available.error().message +
            "; nothing was authorized",
        json{{"space_observation", {{"path", outbox}, {"known", false}, {"error", available.error().message}}}});
  const std::uint64_t required = host::plus_headroom(recorded.archive_bytes);
  if (*available < required)
    return failure(std::to_string(*available) + " bytes available for the outbox, " + std::to_string(required) +
                       " required; nothing was authorized",
                   json::object());

  store::Authorization a;
  ZANDREL_ASSIGN(a.authorization_id, new_authorization_id());
  a.operation_id = attempt.operation_id;
  a.universe_uuid = universe;
  a.checkpoint_operation_id = request.checkpoint_operation_id;
  a.destination_host_uuid = request.destination_host_uuid;
  a.created_at = static_cast<std::int64_t>(now());
  const json handoff{
      {"archive",
       {{"bytes", recorded.archive_bytes}, {"file", store::kArchiveFile}, {"sha256", recorded.archive_sha256}}},
      {"authorization_id", a.authorization_id},
      {"authorization_ref", request.authorization_ref},
      {"authorize_operation_id", attempt.operation_id},
      {"checkpoint_operation_id", request.checkpoint_operation_id},
      {"destination_host_uuid", request.destination_host_uuid},
      {"format", store::kHandoffFormat},
      {"image_id", held->image_id},
      {"issued_at", a.created_at},
      {"kernel_release", *kernel},
      {"manifest", {{"file", store::kManifestFile}, {"sha256", recorded.manifest_sha256}}},
      {"runtime", {{"binary_sha256", *binary_sha256}, {"git_id", host::kRuntimeGitId}}},
      {"source_container_id", held->container_id},
      {"source_host_uuid", host_uuid},
      {"universe_uuid", universe}};
  a.handoff = dump_document(handoff);
  ZANDREL_ASSIGN(a.handoff_sha256, host::sha256_bytes(a.handoff));

  // The authorization and the reservation's state change are one: recorded
  // before any file reaches the outbox.
  {
    ZANDREL_ASSIGN(auto tx, db::Transaction::begin(ctx.db));
    ZANDREL_TRY(store::insert_authorization(ctx.db, a));
    ZANDREL_TRY(
        store::merge_state(ctx.db, universe, "transfer_authorized",
                           json{{"authorization_id", a.authorization_id}, {"handoff_sha256", a.handoff_sha256}}));
    ZANDREL_TRY(tx.commit());
  }
  ZANDREL_ASSIGN(auto stored,
                 store::authorization_by(ctx.db, store::AuthorizationKey::authorization_id, a.authorization_id));
  if (!stored) return error("Authorization not persisted");
  return publish(ctx, universe, *stored, false);
}

}  // namespace zandrel::transfer
