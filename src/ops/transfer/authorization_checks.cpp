/*
 * Decides whether a checkpointed reservation may be handed to a destination host, and builds the
 * handoff document that follows. Each check takes values the caller has already read and returns
 * ok or an error, with no reading of its own. Refusals built through refused carry the
 * reservation's view as details, so the caller can show what was held. recorded_artifacts and
 * recorded_runtime pull the checkpoint's digests, archive size, runtime digest and kernel out of
 * stored JSON. handoff_document then restates these verbatim alongside the request and identities.
 */
#include "ops/transfer/authorization_checks.h"

#include "common/text.h"
#include "host/container_state.h"
#include "host/df.h"
#include "host/paths.h"
#include "store/artifacts.h"
#include "store/handoff_files.h"

#include <utility>
#include <vector>

namespace zandrel::transfer {
namespace {

// Refusals built here attach {"reservation": view}; the no-reservation case in binds_request has
// nothing to attach and uses an empty object instead.
Error refused(const std::string& message, const store::Reservation& held) {
  return failure(message, json{{"reservation", held.view()}});
}

}  // namespace

// Reads archive.sha256, manifest.sha256 and archive.bytes in that order and stops at the first
// that is absent. A non-string digest counts as missing, and so does a size json_u64 rejects, such
// as a negative, fractional or text value.
Result<CheckpointRecord> recorded_artifacts(const json& checkpoint_result) {
  const json* archive = member(checkpoint_result, "archive");
  const json* manifest = member(checkpoint_result, "manifest");
  auto archive_sha256 = archive ? string_member(*archive, "sha256") : std::nullopt;
  if (!archive_sha256) return error("Missing recorded archive hash");
  auto manifest_sha256 = manifest ? string_member(*manifest, "sha256") : std::nullopt;
  if (!manifest_sha256) return error("Missing recorded manifest hash");
  // archive is non-null here, because a missing archive has already failed the hash check above.
  const json* bytes = member(*archive, "bytes");
  auto archive_bytes = bytes ? json_u64(*bytes) : std::nullopt;
  if (!archive_bytes) return error("Missing recorded archive size");
  return CheckpointRecord{
      .archive_sha256 = *archive_sha256, .manifest_sha256 = *manifest_sha256, .archive_bytes = *archive_bytes};
}

Status binds_request(const std::optional<store::Reservation>& held, const AuthorizeRequest& request,
                     const std::string& host_uuid) {
  if (!held)
    return failure("The universe has no migration reservation on this host; nothing to authorize", json::object());
  if (request.checkpoint_operation_id != held->operation_id)
    return refused("The reservation belongs to checkpoint operation " + held->operation_id + ", not " +
                       request.checkpoint_operation_id,
                   *held);
  // One message covers both a destination mismatch and a reservation made on another host, so the
  // refusal does not say which of the two failed.
  if (request.destination_host_uuid != held->destination_host_uuid || held->source_host_uuid != host_uuid)
    return refused(
        "destination_host_uuid differs from the destination recorded by the checkpoint, or the reservation names "
        "another source host",
        *held);
  return ok_status();
}

Status checkpointed_reservation(const store::Reservation& held) {
  if (held.state == "checkpointed") return ok_status();
  return refused("The reservation is in state " + held.state + "; only a checkpointed reservation can be authorized",
                 held);
}

Status source_still_checkpointed(const universe::Lookup& inspection, const store::Reservation& held) {
  if (!inspection)
    return refused(
        "The reserved source container is absent; its checkpointed state cannot be observed and nothing was "
        "authorized",
        held);
  // Passes only when the inspected Id equals the reserved container, Checkpointed is the JSON
  // value true (a string "true" is not), and no process is active. Otherwise the details show the
  // observed state and the flag as inspected.
  const json checkpointed = host::state_copy(*inspection, "Checkpointed");
  if (string_member(*inspection, "Id") == held.container_id && is_true(checkpointed) &&
      !host::process_active(*inspection))
    return ok_status();
  return failure(
      "The source is not the reserved container in a checkpointed, stopped state; nothing was authorized",
      json{{"observed", host::state_view(*inspection)}, {"checkpointed", checkpointed}, {"reservation", held.view()}});
}

Status manifest_describes(const json& manifest, const AuthorizeRequest& request, const std::string& universe_uuid,
                          const store::Reservation& held, const std::string& host_uuid) {
  // Key and expected value pairs are checked in this order, so with several mismatches the
  // earliest listed is named; the source host is compared with this host's UUID, not the
  // reservation's.
  const std::pair<const char*, const std::string&> expected[] = {
      {"operation_id", request.checkpoint_operation_id},
      {"universe_uuid", universe_uuid},
      {"container_id", held.container_id},
      {"image_id", held.image_id},
      {"source_host_uuid", host_uuid},
      {"destination_host_uuid", request.destination_host_uuid},
  };
  // string_member yields nothing for an absent or non-string field, and nothing never equals a
  // value, so null, numbers and arrays refuse just like a wrong string.
  for (const auto& [key, value] : expected)
    if (string_member(manifest, key) != value)
      return refused(std::string("The manifest ") + key + " does not match the reservation; nothing was authorized",
                     held);
  return ok_status();
}

Result<RecordedRuntime> recorded_runtime(const json& manifest) {
  const json* runtime = member(manifest, "runtime");
  const json* digests = runtime ? member(*runtime, "sha256") : nullptr;
  const auto binary_sha256 = digests ? string_member(*digests, host::kRuntimeCriu) : std::nullopt;
  // The digest must be exactly 64 lowercase hex characters; upper case or a shorter digest is
  // treated as not recorded.
  if (!binary_sha256 || !is_lower_hex(*binary_sha256, 64))
    return error("The manifest does not record the runtime binary SHA-256");
  const auto kernel = runtime ? string_member(*runtime, "kernel") : std::nullopt;
  if (!kernel || kernel->empty()) return error("The manifest does not record the kernel release");
  return RecordedRuntime{.binary_sha256 = *binary_sha256, .kernel = *kernel};
}

Status outbox_has_room(const Result<std::uint64_t>& available, std::uint64_t archive_bytes, const std::string& outbox) {
  if (!available)
    return failure(
        "Available space for the outbox could not be observed: " + available.error().message +
            "; nothing was authorized",
        json{{"space_observation", {{"path", outbox}, {"known", false}, {"error", available.error().message}}}});
  // plus_headroom saturates at the top of uint64 instead of wrapping, so a huge archive cannot
  // produce a small requirement; space exactly equal to the requirement is enough.
  const std::uint64_t required = host::plus_headroom(archive_bytes);
  if (*available >= required) return ok_status();
  return failure(std::to_string(*available) + " bytes available for the outbox, " + std::to_string(required) +
                     " required; nothing was authorized",
                 json::object());
}

// Restates only what the caller passed in, plus the fixed file names, format tag and runtime git
// ID; it performs no checks of its own.
json handoff_document(const HandoffFacts& f) {
  return json{
      {"archive",
       {{"bytes", f.checkpoint.archive_bytes}, {"file", store::kArchiveFile}, {"sha256", f.checkpoint.archive_sha256}}},
      {"authorization_id", f.authorization_id},
      {"authorization_ref", f.request.authorization_ref},
      {"authorize_operation_id", f.authorize_operation_id},
      {"checkpoint_operation_id", f.request.checkpoint_operation_id},
      {"destination_host_uuid", f.request.destination_host_uuid},
      {"format", store::kHandoffFormat},
      {"image_id", f.image_id},
      {"issued_at", f.issued_at},
      {"kernel_release", f.runtime.kernel},
      {"manifest", {{"file", store::kManifestFile}, {"sha256", f.checkpoint.manifest_sha256}}},
      {"runtime", {{"binary_sha256", f.runtime.binary_sha256}, {"git_id", host::kRuntimeGitId}}},
      {"source_container_id", f.source_container_id},
      {"source_host_uuid", f.source_host_uuid},
      {"universe_uuid", f.universe_uuid}};
}

}  // namespace zandrel::transfer
