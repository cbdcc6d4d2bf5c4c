/*
 * Runs a restore as a sequence that can be re-entered, driven by the claim for the authorization.
 * With no claim, claim_and_launch assesses the host, prepares the operation directory, makes
 * hash-checked private copies, inserts a "restoring" claim, writes the preflight report and
 * launches. A claim held by another operation is refused. This operation's own claim goes to
 * continue_claim, which acts on the claim's state and recorded launch. The operation directory and
 * the transient scope are both named from the operation id, which ties the retries of one
 * operation together.
 */
#include "ops/restore/restore.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "host/commands.h"
#include "host/podman.h"
#include "host/sha256.h"
#include "host/systemd.h"
#include "ops/restore/destination_assessment.h"
#include "ops/restore/handoff.h"
#include "ops/restore/operation_dir.h"
#include "ops/restore/outcome.h"
#include "ops/restore/restore_steps.h"
#include "store/artifacts.h"
#include "store/claim.h"
#include "store/handoff_files.h"
#include "store/private_files.h"
#include "store/stored_json.h"

#include <unistd.h>

namespace zandrel::restore {
namespace {

// Written after the claim is inserted, so a run interrupted between the two leaves it missing;
// continue_claim writes it then.
constexpr const char* kPreflightFile = "preflight.json";

Error preconditions(const char* message, const Assessment& a) {
  return failure(message, json{{"blockers", a.blockers}, {"facts", a.report}});
}

std::string recorded_digest(const json& handoff, const char* key) {
  const json* entry = member(handoff, key);
  return entry ? string_member(*entry, "sha256").value_or("") : "";
}

// Copies one inbox file into the operation directory and proves the copy is
// the file the handoff hashed: the inbox belongs to an outside transport and
// may change at any moment. A copy that differs is removed.
Status private_copy(const RestoreRun& run, const std::string& inbox_dir, const char* file, const char* what,
                    const std::string& expected) {
  const std::string target = join_path(run.dir, file);
  // The copy is hashed, not the inbox file, so what is checked is exactly what the restore will
  // use even if the inbox file changes afterwards.
  ZANDREL_TRY(store::copy_untrusted(join_path(inbox_dir, file), target));
  ZANDREL_ASSIGN(std::string copied, host::sha256(target));
  if (copied == expected) return ok_status();
  ::unlink(target.c_str());
  return failure(std::string("The ") + what + " changed in the inbox while it was copied (sha256 " + copied +
                     "); nothing was claimed or restored",
                 json{{"expected_sha256", expected}});
}

// Falls back to a static empty object when the report has no space.graph_root, so the returned
// reference stays valid.
const json& graph_root_report(const Assessment& a) {
  static const json none = json::object();
  const json* space = member(a.report, "space");
  const json* root = space ? member(*space, "graph_root") : nullptr;
  return root ? *root : none;
}

Result<json> claim_and_launch(const RestoreRun& run, const HandoffRequest& request,
                              const universe::Lookup& inspection) {
  const journal::Context& ctx = run.ctx;
  ZANDREL_ASSIGN(Assessment a, assess(ctx, run.attempt.universe_uuid, request.authorization_id, inspection,
                                      run.attempt.operation_id));
  // Blockers stop the run before the operation directory is touched.
  if (!a.blockers.empty())
    return preconditions("Restore preconditions not met; nothing was claimed, copied or restored", a);
  // Accepts a directory left by an interrupted run of this same operation, but only if it holds
  // the files written before a claim.
  ZANDREL_TRY(prepare_operation_dir(run.dir));
  const std::string inbox = ctx.layout.inbox_entry(request.authorization_id);
  const json& h = a.handoff.doc;
  // Both copies are made before the claim. A changed archive or manifest therefore fails with
  // nothing claimed.
  ZANDREL_TRY(private_copy(run, inbox, store::kArchiveFile, "archive", recorded_digest(h, "archive")));
  ZANDREL_TRY(private_copy(run, inbox, store::kManifestFile, "manifest", recorded_digest(h, "manifest")));
  // Written from the assessed bytes rather than copied again from the inbox, so the private
  // handoff is the one whose sha256 goes into the claim.
  ZANDREL_TRY(store::write_private(join_path(run.dir, store::kHandoffFile), a.handoff.bytes));

  store::Claim c;
  c.authorization_id = request.authorization_id;
  c.operation_id = run.attempt.operation_id;
  c.universe_uuid = run.attempt.universe_uuid;
  // The claim stores the handoff as text, so handoff bytes that are not strict UTF-8 fail before
  // any claim exists.
  ZANDREL_ASSIGN(c.handoff, strict_utf8(a.handoff.bytes));
  c.handoff_sha256 = a.handoff.sha256;
  // Fields missing from the handoff are stored as empty strings.
  c.source_host_uuid = string_member(h, "source_host_uuid").value_or("");
  c.source_container_id = string_member(h, "source_container_id").value_or("");
  c.image_id = string_member(h, "image_id").value_or("");
  c.state = "restoring";
  c.created_at = static_cast<std::int64_t>(now());
  c.detail = "{}";
  // From this insert on, a retry of this operation finds the claim and goes through continue_claim
  // instead of claiming again.
  ZANDREL_TRY(store::insert_claim(ctx.db, c));
  ZANDREL_TRY(store::write_private(join_path(run.dir, kPreflightFile), dump_document(a.report)));
  ZANDREL_ASSIGN(store::Claim claim, claim_now(ctx.db, request.authorization_id, "Restore claim not persisted"));
  // false marks this as a first launch rather than a resumed one.
  return launch(run, claim, false, graph_root_report(a));
}

// A claim whose detail has no integer launched_attempt is treated as not yet launched, so
// continue_claim launches it again.
std::optional<std::int64_t> launched_attempt(const store::Claim& claim) {
  const json detail = store::stored_json(claim.detail);
  const json* launched = member(detail, "launched_attempt");
  if (!launched || !launched->is_number_integer()) return std::nullopt;
  return launched->get<std::int64_t>();
}

// Whether the private archive copy still hashes to what the handoff recorded
// (an unreadable copy does not).
bool private_archive_matches(const RestoreRun& run, const json& handoff) {
  // A failure to hash the copy counts as a mismatch instead of an error.
  auto digest = host::sha256(join_path(run.dir, store::kArchiveFile));
  return digest && *digest == recorded_digest(handoff, "archive");
}

Result<json> continue_claim(const RestoreRun& run, const HandoffRequest& request, const universe::Lookup& inspection,
                            const store::Claim& claim) {
  // The scope is checked again here, after the lookup, just before the claim's state decides what
  // this run does.
  ZANDREL_TRY(restore_scope_finished(run.ctx, run.attempt, request));
  if (claim.state == "not_restored") {
    // The source may still wait for this answer: it is published again
    // before the refusal, whatever happened to the outbox since.
    ZANDREL_TRY(publish_outcome(run.ctx.layout, claim));
    return failure(
        "This restore claim is closed as not_restored: this host will not restore the authorization; a new "
        "authorization is required",
        json{{"restore_claim", claim.view()}});
  }
  // An already restored claim is answered from its record and marked as resumed.
  if (claim.state == "restored") return restored_result(run, claim, true);
  // A claim that records a launch is not launched again. finalize judges what that launch left
  // behind, with no exit code and with the prevention watch marked as not watched.
  if (auto launched = launched_attempt(claim))
    return finalize(run, *launched, claim, std::nullopt, true,
                    json{{"watched", false}, {"reason", "this attempt did not run the restore command"}});

  ZANDREL_ASSIGN(Assessment a, assess(run.ctx, run.attempt.universe_uuid, request.authorization_id, inspection,
                                      run.attempt.operation_id));
  // Unlike the first run, a failure here keeps the existing claim.
  if (!a.blockers.empty())
    return preconditions("Restore preconditions are no longer met; nothing was restored and the claim is kept", a);
  // Both the inbox handoff and the private archive copy must still match the claim, which is left
  // unchanged when either does not.
  if (a.handoff.sha256 != claim.handoff_sha256 || !private_archive_matches(run, a.handoff.doc))
    return failure("The inbox handoff or the private archive copy no longer matches this claim; nothing was restored",
                   json{{"restore_claim", claim.view()}});
  // A run interrupted right after its claim never wrote its report.
  const std::string report = join_path(run.dir, kPreflightFile);
  ZANDREL_ASSIGN(store::FileProbe kept, store::regular_file(report));
  // Written only when it is absent, so a report from an earlier run is kept.
  if (!kept.exists) ZANDREL_TRY(store::write_private(report, dump_document(a.report)));
  return launch(run, claim, true, graph_root_report(a));
}

}  // namespace

std::string restore_unit(const std::string& operation_id) {
  return host::kRestoreUnitPrefix + operation_id + host::kScopeSuffix;
}

// For example, prefix "restore-attempt-", n 3 and suffix ".log" give
// run.dir/restore-attempt-3.log.
std::string attempt_file(const RestoreRun& run, const char* prefix, std::int64_t n, const char* suffix) {
  return join_path(run.dir, prefix + std::to_string(n) + suffix);
}

Status restore_scope_finished(const journal::Context& ctx, const journal::Attempt& attempt,
                              const HandoffRequest& request) {
  const std::string unit = restore_unit(attempt.operation_id);
  if (!host::unit_busy(unit)) return ok_status();
  ZANDREL_ASSIGN(auto claim, store::claim(ctx.db, request.authorization_id));
  // The claim is shown only when this operation made it; another operation's claim is reported as
  // null.
  const bool own = claim && claim->operation_id == attempt.operation_id;
  return failure(
      "The restore scope of this operation has not finished, or its state cannot be queried; retry after it finishes",
      json{{"restore_claim", own ? claim->view() : json(nullptr)}, {"scope", unit}});
}

Result<json> restore(const journal::Context& ctx, const journal::Attempt& attempt, const HandoffRequest& request,
                     const universe::Lookup& inspection) {
  // The container name comes from the universe uuid, and the directory comes from the operation
  // id.
  const RestoreRun run{ctx, attempt, host::container_name(attempt.universe_uuid),
                       ctx.layout.migration(attempt.operation_id)};
  ZANDREL_ASSIGN(auto existing, store::claim(ctx.db, request.authorization_id));
  if (!existing) return claim_and_launch(run, request, inspection);
  // Only one claim can exist per authorization on this host. A claim made by any other operation
  // refuses this one, whatever that claim's state.
  if (existing->operation_id != attempt.operation_id)
    return failure("Authorization " + request.authorization_id + " is already claimed on this host by operation " +
                       existing->operation_id + " (state " + existing->state + "); nothing was restored",
                   json{{"restore_claim", existing->view()}});
  return continue_claim(run, request, inspection, *existing);
}

}  // namespace zandrel::restore
