/*
 * Builds a clone universe in three steps. First, snapshot commits or re-finds an image of the
 * stopped source's root filesystem under a reference derived from the operation ID. Next, podman
 * create makes the target container from that image. Last, verify re-inspects the container and
 * its image to check labels and scope before building the result. A fresh snapshot is kept only
 * when the source's Id, StartedAt and stopped state are unchanged across the commit. If removing
 * an incoherent snapshot fails, the failure is journaled with snapshot_discarded false, which
 * later attempts read to refuse reuse.
 */
#include "lifecycle/clone.h"

#include "common/host_commands.h"
#include "lifecycle/create.h"
#include "lifecycle/labels.h"
#include "lifecycle/ownership.h"
#include "lifecycle/podman.h"
#include "lifecycle/scratch.h"
#include "lifecycle/snapshot.h"
#include "migration/gates.h"

namespace zandrel::lifecycle {
namespace {

// Reported as the "scope" member of every verified clone result.
constexpr const char* kCloneScope = "stopped container root filesystem; no volumes or bind mounts";
// Prefix shared by both discard outcomes, whether removal succeeded or not.
constexpr const char* kSourceChanged = "Clone source was started or replaced during the snapshot";
// Member of a failure's details that marks a snapshot judged incoherent but
// still present under this operation's reference.
constexpr const char* kDiscardedMember = "snapshot_discarded";

// reused is true when the image already stood under the reference at the start of this attempt;
// verify reports it as snapshot_reused.
struct Snapshot {
  std::string image;  // ID without "sha256:"
  bool reused = false;
};

// Yields nullptr when either State or the key is missing, which same_member treats as a comparable
// value.
const json* state_member(const json& doc, const char* key) {
  const json* state = member(doc, "State");
  return state ? member(*state, key) : nullptr;
}

// Strips every leading "sha256:" so that an inspect Image such as "sha256:abc" compares with the
// bare ID form "abc".
std::string without_digest_prefix(std::string_view id) {
  while (id.substr(0, 7) == "sha256:") id.remove_prefix(7);
  return std::string(id);
}

bool same_member(const json* before, const json* after) {
  // Both absent counts as unchanged; exactly one absent counts as changed.
  if (!before || !after) return before == after;
  return json_equal(*before, *after);
}

bool made_by_this_clone(const json& image, const std::string& target, const std::string& operation_id,
                        const std::string& source) {
  // All three labels must match as strings; a missing label yields no value and so never matches.
  return image_label(image, kSnapshotForLabel) == target &&
         image_label(image, kSnapshotOperationLabel) == operation_id &&
         image_label(image, kUniverseLabel) == source;
}

// The stored failure of an earlier attempt that could not discard an
// incoherent snapshot: the image under the reference must not be reused.
Result<bool> snapshot_left_incoherent(const db::Connection& db, const std::string& operation_id) {
  // Reads this operation's own journal row, left by an earlier attempt.
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, "SELECT status,result FROM operations WHERE id=?1"));
  stmt.bind(1, operation_id);
  ZANDREL_ASSIGN(bool row, stmt.step());
  // No row yet means no earlier attempt recorded an incoherent snapshot.
  if (!row) return false;
  ZANDREL_ASSIGN(std::string status, stmt.text(0));
  ZANDREL_ASSIGN(std::optional<std::string> stored, stmt.optional_text(1));
  // Only a failed attempt with a stored record can carry the marker; verified or pending rows
  // return false.
  if (status != "failed" || !stored) return false;
  ZANDREL_ASSIGN(json record, parse_json(*stored));
  const json* details = member(record, "details");
  const json* discarded = details ? member(*details, kDiscardedMember) : nullptr;
  // True only for an explicit boolean false; a missing or non-boolean marker gives false, and a
  // stored record that does not parse returns its error.
  return discarded && discarded->is_boolean() && !discarded->get<bool>();
}

Error undiscarded(const std::string& message, const std::string& reference, const json& extra) {
  json details{{"snapshot_reference", reference}, {kDiscardedMember, false}};
  // A key in extra replaces the default member of the same name.
  for (const auto& [key, value] : extra.items()) details[key] = value;
  return failure(message, std::move(details));
}

// Removes a snapshot taken while the source changed. A removal that fails is
// reported as such: the snapshot then still stands under the reference.
Error discard(const std::string& reference, const json& observed) {
  auto removed = podman(kPodmanActionBound, host::podman_args::image_rm({reference}));
  // A successful removal returns a plain error with no details, so the stored record has no
  // snapshot_discarded false and a retry may commit afresh under the now-free reference.
  if (removed) return error(std::string(kSourceChanged) + "; snapshot discarded");
  return undiscarded(std::string(kSourceChanged) + "; the snapshot could not be discarded: " +
                         removed.error().message + ". Remove " + reference + " before retrying this operation.",
                     reference, json{{"discard_error", removed.error().message}, {"observed", observed}});
}

// Checks the source and commits its root filesystem under `reference`.
Result<std::string> commit_snapshot(const db::Connection& db, const std::string& target, const std::string& operation_id,
                                    const std::string& source_uuid, const std::string& reference) {
  const std::string source_name = container_name(source_uuid);
  ZANDREL_ASSIGN(std::optional<json> source, inspect(source_name));
  // Checks run in this order: present, labelled, owned, not reserved for migration, stopped, no
  // mounts; the first refusal stops the clone before any commit.
  if (!source) return error("Clone source not found");
  if (!labelled_for(*source, source_uuid)) return error("Clone source is not managed by Zandrel");
  ZANDREL_TRY(owned(db, source_uuid, *source, "Clone source"));
  ZANDREL_TRY(migration::refuse_if_reserved(db, source_uuid, "clone from this source"));
  if (auto quiet = stopped(*source); !quiet)
    return error("Clone source must be stopped for a coherent filesystem snapshot: " + quiet.error().message);
  const json* mounts = member(*source, "Mounts");
  // Mounts must be present and an empty array; a missing or non-array member is refused the same
  // way as real mounts.
  if (!mounts || !mounts->is_array() || !mounts->empty())
    return error("Volume and bind mount cloning is not supported yet");
  const auto source_id = string_member(*source, "Id");
  if (!source_id) return error("Missing source container identity");

  ZANDREL_TRY(empty_scratch());
  // These labels let snapshot and verify later prove provenance, and let verify report the source
  // container ID.
  const host::Labels labels{
      {kSnapshotForLabel, target}, {kSnapshotOperationLabel, operation_id}, {kSnapshotSourceLabel, *source_id}};
  ZANDREL_TRY(podman(kCommitBound, host::podman_args::commit(*source_id, reference, labels)));

  // The snapshot is coherent only if the same run of the source stayed
  // stopped for the whole commit.
  ZANDREL_ASSIGN(std::optional<json> after, inspect(source_name));
  // The source vanished during the commit, so nothing can show it stayed stopped; the observed
  // state is recorded as null.
  if (!after) return discard(reference, json(nullptr));
  // A source that was started and stopped again during the commit looks stopped afterwards, but
  // its StartedAt differs, so the snapshot is still discarded.
  if (!same_member(member(*source, "Id"), member(*after, "Id")) ||
      !same_member(state_member(*source, "StartedAt"), state_member(*after, "StartedAt")) || !stopped(*after))
    return discard(reference, state_view(*after));

  // The image ID is taken from a fresh listing by reference rather than from the commit's output.
  ZANDREL_ASSIGN(json listing, images());
  const json* made = image_named(listing, reference);
  if (!made) return error("Snapshot image not observable after commit");
  return image_id(*made);
}

Result<Snapshot> snapshot(const db::Connection& db, const std::string& target, const std::string& operation_id,
                          const std::string& source_uuid) {
  // The reference depends only on the operation ID, so every retry of this operation looks in the
  // same place.
  const std::string reference = snapshot_reference(operation_id);
  ZANDREL_ASSIGN(json listing, images());
  if (const json* existing = image_named(listing, reference)) {
    // An image under our reference with other labels is refused rather than replaced or adopted.
    if (!made_by_this_clone(*existing, target, operation_id, source_uuid))
      return error("Snapshot reference exists with different provenance; refusing to reuse it");
    ZANDREL_ASSIGN(bool incoherent, snapshot_left_incoherent(db, operation_id));
    // An incoherent snapshot left by an earlier attempt blocks reuse until it is removed by hand.
    if (incoherent)
      return undiscarded("Snapshot " + reference +
                             " was taken while the clone source changed and could not be discarded by an earlier "
                             "attempt of this operation; it is not reused. Remove it before retrying this operation.",
                         reference, json::object());
    return Snapshot{image_id(*existing), true};
  }
  ZANDREL_ASSIGN(std::string image, commit_snapshot(db, target, operation_id, source_uuid, reference));
  return Snapshot{std::move(image), false};
}

Result<json> verify(const std::string& target, const std::string& operation_id, const std::string& source_uuid,
                    bool reused) {
  ZANDREL_ASSIGN(std::optional<json> made, inspect(container_name(target)));
  if (!made) return error("Clone not observable");
  ZANDREL_ASSIGN(json listing, images());
  const auto used = string_member(*made, "Image");
  const json* image = nullptr;
  // Linear search of the listing for the image whose bare ID equals the container's Image, with
  // any prefix stripped first.
  if (used && listing.is_array())
    for (const json& entry : listing)
      if (image_id(entry) == without_digest_prefix(*used)) {
        image = &entry;
        break;
      }
  if (!image) return error("Clone snapshot image not observable");
  // The container's creation-operation label must equal this operation, and its image must carry
  // this clone's provenance labels.
  if (label(*made) != operation_id || !made_by_this_clone(*image, target, operation_id, source_uuid))
    return error("Clone provenance does not match the operation");
  const json* host_config = member(*made, "HostConfig");
  const auto network = host_config ? string_member(*host_config, "NetworkMode") : std::nullopt;
  const json* mounts = member(*made, "Mounts");
  // Network must read exactly "none"; a missing HostConfig gives no value and fails, as do absent
  // or non-empty Mounts.
  if (network != "none" || !mounts || !mounts->is_array() || !mounts->empty())
    return error("Clone configuration does not match the supported scope");

  json result = create_result(*made, target);
  const json* labels = member(*image, "Labels");
  const json* source_container = labels ? member(*labels, kSnapshotSourceLabel) : nullptr;
  result["source_uuid"] = source_uuid;
  // Null when the image lacks the source label.
  result["source_container_id"] = source_container ? *source_container : json(nullptr);
  result["snapshot_image"] = image_id(*image);
  result["snapshot_reference"] = snapshot_reference(operation_id);
  result["snapshot_reused"] = reused;
  result["scope"] = kCloneScope;
  return result;
}

}  // namespace

Result<json> clone(const db::Connection& db, const std::string& universe_uuid, const std::string& operation_id,
                   const request::Clone& request, const std::optional<json>& target) {
  // An existing target is never recreated: if it carries this operation's label it is verified,
  // and any other label is refused.
  if (target) {
    // An earlier attempt of this operation got as far as the target.
    if (label(*target) != operation_id) return error("Clone target already belongs to another operation");
    return verify(universe_uuid, operation_id, request.source_uuid, true);
  }
  ZANDREL_ASSIGN(Snapshot snap, snapshot(db, universe_uuid, operation_id, request.source_uuid));
  const host::Labels labels{{kUniverseLabel, universe_uuid}, {kCreationOperationLabel, operation_id}};
  // Creates from the snapshot's image ID with an empty command list, labelled so a retry and
  // ownership checks can find this operation.
  ZANDREL_TRY(podman(kPodmanActionBound, host::podman_args::create(container_name(universe_uuid), labels, snap.image, {})));
  return verify(universe_uuid, operation_id, request.source_uuid, snap.reused);
}

}  // namespace zandrel::lifecycle
