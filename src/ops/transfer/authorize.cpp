/*
 * Authorizes a checkpoint to leave this host in three stages, driven by authorize. First the
 * request is bound to the held reservation. Then prove_handoff re-checks the checkpoint's recorded
 * artifacts, the source container, the manifest and the outbox space. Next record_authorization
 * writes the authorization row and the reservation's move in one transaction, and publish writes
 * the files out. When the attempt's operation already has an authorization row, the checks and the
 * recording are skipped and publish is called in its resumed form, so a retried operation issues
 * no second authorization. Proven carries what the checks established into the handoff document.
 */
#include "ops/transfer/authorize.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "host/container_state.h"
#include "host/df.h"
#include "host/paths.h"
#include "host/sha256.h"
#include "journal/records.h"
#include "ops/transfer/authorization_checks.h"
#include "ops/transfer/publish.h"
#include "store/artifacts.h"
#include "store/authorization.h"
#include "store/handoff_files.h"
#include "store/host_uuid.h"
#include "store/reservation.h"

namespace zandrel::transfer {
namespace {

// The artifacts the named checkpoint recorded, from its journal entry: only a
// verified checkpoint of this universe counts.
Result<CheckpointRecord> checkpoint_record(const db::Connection& db, const std::string& checkpoint_operation_id,
                                           const std::string& universe_uuid) {
  // An empty entry means the journal has no operation with this ID on this host, which is refused
  // rather than treated as an error in the lookup.
  ZANDREL_ASSIGN(auto entry, journal::recorded(db, checkpoint_operation_id));
  if (!entry) return error("The checkpoint operation is not recorded on this host");
  ZANDREL_ASSIGN(json request, entry->request());
  // All three must hold: the request named migration_checkpoint, it was for this universe, and the
  // entry is verified. Any miss gives the same refusal.
  if (string_member(request, "operation") != "migration_checkpoint" ||
      string_member(request, "universe_uuid") != universe_uuid || !entry->verified())
    return error("The checkpoint operation is not a verified checkpoint of this universe");
  // A verified entry with no persisted result text is refused before any attempt to parse it.
  if (!entry->result_text) return error("Missing persisted checkpoint result");
  ZANDREL_ASSIGN(json result, entry->result());
  // The digests and sizes come from the persisted result, so the later re-hash compares the files
  // on disk with what the checkpoint recorded, not with themselves.
  return recorded_artifacts(result);
}

Result<std::string> new_authorization_id() {
  ZANDREL_ASSIGN(std::string text, read_file(host::kRandomUuid));
  // The text read from host::kRandomUuid is passed through lossy_utf8 and trimmed, so surrounding
  // whitespace such as a trailing newline does not become part of the ID.
  return std::string(trim(lossy_utf8(text)));
}

// What the checks proved, to be written into the handoff.
struct Proven {
  // The journal's record of the checkpoint, including the archive digest and size that the handoff
  // carries.
  CheckpointRecord checkpoint;
  // Taken from the manifest after it was checked against the request and reservation.
  RecordedRuntime runtime;
};

// Proves again that the checkpoint can leave: its artifacts hash as
// recorded, the source is still the checkpointed container, the manifest
// describes this reservation and the runtime that made it, and the outbox
// has room for the archive.
Result<Proven> prove_handoff(const journal::Context& ctx, const std::string& universe, const std::string& host_uuid,
                             const AuthorizeRequest& request, const store::Reservation& held,
                             const universe::Lookup& inspection) {
  // The reservation is checked before any journal lookup or file read.
  ZANDREL_TRY(checkpointed_reservation(held));
  ZANDREL_ASSIGN(CheckpointRecord recorded, checkpoint_record(ctx.db, request.checkpoint_operation_id, universe));
  // Re-hashes the preserved archive and manifest of the checkpoint operation against the recorded
  // digests. The report comes back as JSON holding one match flag per file.
  ZANDREL_ASSIGN(json artifacts, store::verify_artifacts(ctx.layout, request.checkpoint_operation_id,
                                                         recorded.archive_sha256, recorded.manifest_sha256));
  // Either flag being false refuses; the whole report goes into the failure details so the caller
  // sees which file differed.
  if (!is_true(artifacts, "archive_sha256_matches") || !is_true(artifacts, "manifest_sha256_matches"))
    return failure("The preserved archive or manifest no longer hashes to the recorded values; nothing was authorized",
                   json{{"artifacts", artifacts}});
  // Compares the live inspection of the universe's container with the reservation before the
  // manifest is read.
  ZANDREL_TRY(source_still_checkpointed(inspection, held));

  const std::string artifact_dir = ctx.layout.migration(request.checkpoint_operation_id);
  ZANDREL_ASSIGN(std::string manifest_text, read_file(join_path(artifact_dir, store::kManifestFile)));
  ZANDREL_ASSIGN(json manifest, parse_json(manifest_text));
  ZANDREL_TRY(manifest_describes(manifest, request, universe, held, host_uuid));
  // The runtime is read from the manifest that just passed manifest_describes.
  ZANDREL_ASSIGN(RecordedRuntime runtime, recorded_runtime(manifest));

  const std::string outbox = ctx.layout.outbox();
  // The outbox's free bytes are compared with the archive size recorded at checkpoint time, not
  // with the current file size.
  ZANDREL_TRY(outbox_has_room(host::available_bytes(outbox), recorded.archive_bytes, outbox));
  return Proven{.checkpoint = std::move(recorded), .runtime = std::move(runtime)};
}

// Records the authorization and the reservation's move to
// transfer_authorized as one change, before any file reaches the outbox.
Result<store::Authorization> record_authorization(const journal::Context& ctx, const journal::Attempt& attempt,
                                                  const std::string& host_uuid, const AuthorizeRequest& request,
                                                  const store::Reservation& held, Proven proven) {
  store::Authorization a;
  // The ID is generated first because the handoff document embeds it and is hashed below.
  ZANDREL_ASSIGN(a.authorization_id, new_authorization_id());
  a.operation_id = attempt.operation_id;
  a.universe_uuid = attempt.universe_uuid;
  a.checkpoint_operation_id = request.checkpoint_operation_id;
  a.destination_host_uuid = request.destination_host_uuid;
  // The same value is stored as created_at and written as issued_at in the handoff, so row and
  // document agree.
  a.created_at = static_cast<std::int64_t>(now());
  a.handoff = dump_document(handoff_document({.authorization_id = a.authorization_id,
                                              .authorize_operation_id = attempt.operation_id,
                                              .issued_at = a.created_at,
                                              .universe_uuid = attempt.universe_uuid,
                                              .source_host_uuid = host_uuid,
                                              .source_container_id = held.container_id,
                                              .image_id = held.image_id,
                                              .request = request,
                                              .checkpoint = std::move(proven.checkpoint),
                                              .runtime = std::move(proven.runtime)}));
  // The digest is of the exact dumped text held in a.handoff, which is the text recorded in the
  // row.
  ZANDREL_ASSIGN(a.handoff_sha256, host::sha256_bytes(a.handoff));

  // The insert and the reservation's move to transfer_authorized share this transaction: a failure
  // before commit leaves neither committed.
  ZANDREL_ASSIGN(auto tx, db::Transaction::begin(ctx.db));
  ZANDREL_TRY(store::insert_authorization(ctx.db, a));
  ZANDREL_TRY(store::merge_state(ctx.db, attempt.universe_uuid, "transfer_authorized",
                                 json{{"authorization_id", a.authorization_id}, {"handoff_sha256", a.handoff_sha256}}));
  ZANDREL_TRY(tx.commit());
  // Re-read after commit so publish works from the persisted row rather than from the in-memory
  // value built above.
  ZANDREL_ASSIGN(auto stored,
                 store::authorization_by(ctx.db, store::AuthorizationKey::authorization_id, a.authorization_id));
  if (!stored) return error("Authorization not persisted");
  return std::move(*stored);
}

}  // namespace

Result<json> authorize(const journal::Context& ctx, const journal::Attempt& attempt, const AuthorizeRequest& request,
                       const universe::Lookup& inspection) {
  const std::string& universe = attempt.universe_uuid;
  ZANDREL_ASSIGN(std::string host_uuid, store::host_uuid(ctx.db));
  ZANDREL_ASSIGN(auto held, store::reservation(ctx.db, universe));
  // The request is bound to the reservation before the earlier-authorization lookup, so a resumed
  // attempt must still match the current reservation.
  ZANDREL_TRY(binds_request(held, request, host_uuid));

  // An interrupted execution recorded the authorization: finish publishing it.
  ZANDREL_ASSIGN(auto earlier,
                 store::authorization_by(ctx.db, store::AuthorizationKey::operation_id, attempt.operation_id));
  // The lookup is keyed by this attempt's operation ID; passing true tells publish this is a
  // resumption rather than a first issue.
  if (earlier) return publish(ctx, universe, *earlier, true);

  // Publishing comes only after the row is committed, so no outbox file exists without its
  // recorded authorization.
  ZANDREL_ASSIGN(Proven proven, prove_handoff(ctx, universe, host_uuid, request, *held, inspection));
  ZANDREL_ASSIGN(store::Authorization recorded,
                 record_authorization(ctx, attempt, host_uuid, request, *held, std::move(proven)));
  return publish(ctx, universe, recorded, false);
}

}  // namespace zandrel::transfer
