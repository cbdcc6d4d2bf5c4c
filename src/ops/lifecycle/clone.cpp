#include "ops/lifecycle/clone.h"

#include "host/commands.h"
#include "host/container_state.h"
#include "host/labels.h"
#include "host/podman.h"
#include "journal/records.h"
#include "ops/lifecycle/create.h"
#include "ops/lifecycle/snapshot.h"
#include "universe/gates.h"
#include "universe/ownership.h"

namespace zandrel::lifecycle {
namespace {

constexpr const char* kCloneScope = "stopped container root filesystem; no volumes or bind mounts";
constexpr const char* kSourceChanged = "Clone source was started or replaced during the snapshot";
// Members of a failure's details that mark a snapshot judged incoherent but
// still present under this operation's reference, and name that image.
constexpr const char* kDiscardedMember = "snapshot_discarded";
constexpr const char* kImageMember = "snapshot_image";

struct Snapshot {
  std::string image;  // ID without "sha256:"
  bool reused = false;
};

std::string without_digest_prefix(std::string_view id) {
  while (id.substr(0, 7) == "sha256:") id.remove_prefix(7);
  return std::string(id);
}

const json* state_member(const json& doc, const char* key) {
  const json* state = member(doc, "State");
  return state ? member(*state, key) : nullptr;
}

bool same_member(const json* before, const json* after) {
  if (!before || !after) return before == after;
  return json_equal(*before, *after);
}

bool made_by_this_clone(const json& image, const std::string& target, const std::string& operation_id,
                        const std::string& source) {
  return host::image_label(image, kSnapshotForLabel) == target &&
         host::image_label(image, kSnapshotOperationLabel) == operation_id &&
         host::image_label(image, host::kUniverseLabel) == source;
}

// Whether an attempt of this operation judged the snapshot `image` incoherent
// and could not discard it. Every attempt counts, not only the latest: an
// attempt that failed for another reason in between proves nothing about
// the image. A record that does not name its image (written before records
// named it) counts against any image under the reference.
Result<bool> snapshot_left_incoherent(const db::Connection& db, const std::string& operation_id,
                                      const std::string& image) {
  ZANDREL_ASSIGN(std::vector<json> failures, journal::attempt_failures(db, operation_id));
  for (const json& record : failures) {
    const json* details = member(record, "details");
    const json* discarded = details ? member(*details, kDiscardedMember) : nullptr;
    if (!discarded || !discarded->is_boolean() || discarded->get<bool>()) continue;
    const auto named = string_member(*details, kImageMember);
    if (!named || *named == image) return true;
  }
  return false;
}

Error undiscarded(const std::string& message, const std::string& reference, const std::string& image,
                  const json& extra) {
  json details{{"snapshot_reference", reference}, {kDiscardedMember, false}};
  if (!image.empty()) details[kImageMember] = image;
  for (const auto& [key, value] : extra.items()) details[key] = value;
  return failure(message, std::move(details));
}

// The ID of the image under `reference`, or "" when it cannot be listed.
std::string listed_image(const host::Podman& podman, const std::string& reference) {
  auto listing = podman.images();
  const json* entry = listing ? image_named(*listing, reference) : nullptr;
  return entry ? host::image_id(*entry) : std::string();
}

// Removes a snapshot taken while the source changed. A removal that fails is
// reported as such: the snapshot then still stands under the reference.
Error discard_changed(const host::Podman& podman, const std::string& reference, const json& observed) {
  const std::string image = listed_image(podman, reference);
  auto removed = podman.call(host::kPodmanActionBound, host::podman_args::image_rm({reference}));
  if (removed) return error(std::string(kSourceChanged) + "; snapshot discarded");
  return undiscarded(std::string(kSourceChanged) + "; the snapshot could not be discarded: " + removed.error().message +
                         ". Remove " + reference + " before retrying this operation.",
                     reference, image, json{{"discard_error", removed.error().message}, {"observed", observed}});
}

// Removes a snapshot an interrupted attempt left that cannot be proven
// coherent now, so that a fresh one is committed.
Status discard_unproven(const host::Podman& podman, const std::string& reference, const std::string& image) {
  auto removed = podman.call(host::kPodmanActionBound, host::podman_args::image_rm({reference}));
  if (removed) return ok_status();
  return undiscarded("Snapshot " + reference +
                         " was made by an interrupted attempt of this operation and the clone source is not proven "
                         "unchanged since; the snapshot could not be discarded: " +
                         removed.error().message + ". Remove " + reference + " before retrying this operation.",
                     reference, image, json{{"discard_error", removed.error().message}});
}

// Whether the snapshot an earlier attempt committed still shows the source
// as it is: the same container, stopped, and not started since this
// operation's first attempt began (compared as the start retry guard
// compares, so a start in that same second counts as a start since).
Result<bool> still_coherent(const journal::Context& ctx, const journal::Attempt& attempt,
                            const std::string& source_uuid, const json& image) {
  ZANDREL_ASSIGN(auto first_attempt, journal::earlier_attempt(ctx.db, attempt.operation_id, attempt.id));
  if (!first_attempt) return false;
  ZANDREL_ASSIGN(std::optional<json> source, ctx.podman.inspect(host::container_name(source_uuid)));
  if (!source || !host::stopped(*source)) return false;
  const auto source_id = string_member(*source, "Id");
  if (!source_id || host::image_label(image, kSnapshotSourceLabel) != *source_id) return false;
  const auto run_began = host::epoch(host::started_at_text(*source));
  return run_began && *run_began < *first_attempt;
}

// Checks the source and commits its root filesystem under `reference`.
Result<std::string> commit_snapshot(const journal::Context& ctx, const journal::Attempt& attempt,
                                    const std::string& source_uuid, const std::string& reference) {
  const std::string source_name = host::container_name(source_uuid);
  ZANDREL_ASSIGN(std::optional<json> source, ctx.podman.inspect(source_name));
  if (!source) return error("Clone source not found");
  if (!host::labelled_for(*source, source_uuid)) return error("Clone source is not managed by Zandrel");
  ZANDREL_TRY(universe::owned(ctx.db, source_uuid, *source, "Clone source"));
  ZANDREL_TRY(universe::refuse_if_reserved(ctx.db, source_uuid, "clone from this source"));
  if (auto quiet = host::stopped(*source); !quiet)
    return error("Clone source must be stopped for a coherent filesystem snapshot: " + quiet.error().message);
  const json* mounts = member(*source, "Mounts");
  if (!mounts || !mounts->is_array() || !mounts->empty())
    return error("Volume and bind mount cloning is not supported yet");
  const auto source_id = string_member(*source, "Id");
  if (!source_id) return error("Missing source container identity");

  ZANDREL_TRY(ctx.podman.empty_scratch());
  const host::Labels labels{{kSnapshotForLabel, attempt.universe_uuid},
                            {kSnapshotOperationLabel, attempt.operation_id},
                            {kSnapshotSourceLabel, *source_id}};
  ZANDREL_TRY(ctx.podman.call(host::kPodmanCommitBound, host::podman_args::commit(*source_id, reference, labels)));

  // The snapshot is coherent only if the same run of the source stayed
  // stopped for the whole commit.
  ZANDREL_ASSIGN(std::optional<json> after, ctx.podman.inspect(source_name));
  if (!after) return discard_changed(ctx.podman, reference, json(nullptr));
  if (!same_member(member(*source, "Id"), member(*after, "Id")) ||
      !same_member(state_member(*source, "StartedAt"), state_member(*after, "StartedAt")) || !host::stopped(*after))
    return discard_changed(ctx.podman, reference, host::state_view(*after));

  ZANDREL_ASSIGN(json listing, ctx.podman.images());
  const json* made = image_named(listing, reference);
  if (!made) return error("Snapshot image not observable after commit");
  return host::image_id(*made);
}

Result<Snapshot> snapshot(const journal::Context& ctx, const journal::Attempt& attempt,
                          const std::string& source_uuid) {
  const std::string reference = snapshot_reference(attempt.operation_id);
  ZANDREL_ASSIGN(json listing, ctx.podman.images());
  if (const json* existing = image_named(listing, reference)) {
    if (!made_by_this_clone(*existing, attempt.universe_uuid, attempt.operation_id, source_uuid))
      return error("Snapshot reference exists with different provenance; refusing to reuse it");
    const std::string image = host::image_id(*existing);
    ZANDREL_ASSIGN(bool incoherent, snapshot_left_incoherent(ctx.db, attempt.operation_id, image));
    if (incoherent)
      return undiscarded("Snapshot " + reference +
                             " was taken while the clone source changed and could not be discarded by an earlier "
                             "attempt of this operation; it is not reused. Remove it before retrying this operation.",
                         reference, image, json::object());
    ZANDREL_ASSIGN(bool coherent, still_coherent(ctx, attempt, source_uuid, *existing));
    if (coherent) return Snapshot{image, true};
    ZANDREL_TRY(discard_unproven(ctx.podman, reference, image));
  }
  ZANDREL_ASSIGN(std::string image, commit_snapshot(ctx, attempt, source_uuid, reference));
  return Snapshot{std::move(image), false};
}

Result<json> verify(const journal::Context& ctx, const journal::Attempt& attempt, const std::string& source_uuid,
                    bool reused) {
  const std::string& target = attempt.universe_uuid;
  ZANDREL_ASSIGN(std::optional<json> made, ctx.podman.inspect(host::container_name(target)));
  if (!made) return error("Clone not observable");
  ZANDREL_ASSIGN(json listing, ctx.podman.images());
  const auto used = string_member(*made, "Image");
  const json* image = nullptr;
  if (used)
    for (const json& entry : listing)
      if (host::image_id(entry) == without_digest_prefix(*used)) {
        image = &entry;
        break;
      }
  if (!image) return error("Clone snapshot image not observable");
  if (host::label(*made) != attempt.operation_id ||
      !made_by_this_clone(*image, target, attempt.operation_id, source_uuid))
    return error("Clone provenance does not match the operation");
  const json* host_config = member(*made, "HostConfig");
  const auto network = host_config ? string_member(*host_config, "NetworkMode") : std::nullopt;
  const json* mounts = member(*made, "Mounts");
  if (network != "none" || !mounts || !mounts->is_array() || !mounts->empty())
    return error("Clone configuration does not match the supported scope");

  json result = create_result(*made, target);
  const json* labels = member(*image, "Labels");
  const json* source_container = labels ? member(*labels, kSnapshotSourceLabel) : nullptr;
  result["source_uuid"] = source_uuid;
  result["source_container_id"] = source_container ? *source_container : json(nullptr);
  result["snapshot_image"] = host::image_id(*image);
  result["snapshot_reference"] = snapshot_reference(attempt.operation_id);
  result["snapshot_reused"] = reused;
  result["scope"] = kCloneScope;
  return result;
}

}  // namespace

Result<json> clone(const journal::Context& ctx, const journal::Attempt& attempt, const CloneRequest& request,
                   const universe::Lookup& inspection) {
  if (inspection) {
    // An earlier attempt of this operation got as far as the target.
    if (host::label(*inspection) != attempt.operation_id)
      return error("Clone target already belongs to another operation");
    return verify(ctx, attempt, request.source_uuid, true);
  }
  ZANDREL_ASSIGN(Snapshot snap, snapshot(ctx, attempt, request.source_uuid));
  const host::Labels labels{{host::kUniverseLabel, attempt.universe_uuid},
                            {host::kCreationOperationLabel, attempt.operation_id}};
  ZANDREL_TRY(
      ctx.podman.call(host::kPodmanActionBound,
                      host::podman_args::create(host::container_name(attempt.universe_uuid), labels, snap.image, {})));
  return verify(ctx, attempt, request.source_uuid, snap.reused);
}

}  // namespace zandrel::lifecycle
