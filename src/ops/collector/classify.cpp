/*
 * Decides what the collector may do with one open reservation or one unresolved restore claim,
 * using database rows, a container inspection, the migration directory on disk and a runtime
 * process report. classify_reservation reads the universe's authorizations and restore claims and
 * gathers container facts. It picks class 1 when this reservation has authorizations of its own,
 * or class 2 when its container is gone under every name. classify_claim always picks class 3.
 * Each failed check appends one readable sentence to the candidate's blockers instead of stopping,
 * so a single pass reports every reason. Observations go into proofs and the would-be apply into
 * proposed_effect.
 */
#include "ops/collector/classify.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "containment/attempt_processes.h"
#include "containment/runtime_processes.h"
#include "host/cgroupfs.h"
#include "host/commands.h"
#include "host/container_state.h"
#include "host/labels.h"
#include "host/sha256.h"
#include "host/systemd.h"
#include "ops/collector/rows.h"
#include "universe/ownership.h"

#include <sys/stat.h>

namespace zandrel::collector {
namespace {

// A recorded outcome document must carry this text in its format field before it can count as
// proof of non-restoration.
constexpr const char* kOutcomeFormat = "zandrel-transfer-outcome/1";

// Names, in the order and count of classify_reservation's SELECT, the twelve columns it reads from
// migration_authorizations.
const std::vector<std::string> kAuthorizationColumns{"authorization_id",
                                                     "operation_id",
                                                     "checkpoint_operation_id",
                                                     "destination_host_uuid",
                                                     "handoff",
                                                     "handoff_sha256",
                                                     "state",
                                                     "created_at",
                                                     "updated_at",
                                                     "outcome",
                                                     "outcome_sha256",
                                                     "completed_by_operation"};
// Names the six columns of the restore claim SELECT, in the same order.
const std::vector<std::string> kClaimColumns{"authorization_id", "operation_id", "state",
                                             "container_id",     "created_at",   "updated_at"};

// Yields null for a non-string value or when hashing fails, so the result can be compared directly
// with a recorded digest that may itself be null.
json digest_or_null(const json& text) {
  if (!text.is_string()) return nullptr;
  auto digest = host::sha256_bytes(text.get_ref<const std::string&>());
  return digest ? json(*digest) : json(nullptr);
}

// R3: what stands under the universe's name, and what forbids collecting it.
json reservation_container_facts(const std::string& universe_uuid, const store::Reservation& reservation,
                                 const std::optional<json>& inspection, const json& containers,
                                 std::vector<std::string>& blockers) {
  // With no inspection, no blocker is added here. The caller uses
  // recorded_container_present_under_another_name to tell a renamed container from a truly absent
  // one.
  if (!inspection)
    return json{{"observed_at", now()},
                {"present", false},
                {"recorded_container_id", reservation.container_id},
                {"recorded_container_present_under_another_name", host::listed(containers, reservation.container_id)}};
  const json& doc = *inspection;
  const std::string id = text_member(doc, "Id");
  const std::string status = host::status(doc);
  const bool frozen = host::frozen(id);
  const auto label = host::container_label(doc, host::kUniverseLabel);
  json facts{{"observed_at", now()},
             {"present", true},
             {"recorded_container_id", reservation.container_id},
             {"observed_container_id", id},
             {"same_reserved_container", id == reservation.container_id},
             {"state", status},
             {"checkpointed", host::state_copy(doc, "Checkpointed")},
             {"cgroup_frozen", frozen},
             {"universe_label", label ? json(*label) : json(nullptr)},
             {"observed", host::state_view(doc)}};
  // Each check below is independent, so a replaced, unlabelled, running container collects several
  // blockers at once.
  if (id != reservation.container_id)
    blockers.push_back("the container under the universe name is " + id + ", not the reserved " +
                       reservation.container_id + ": the source was replaced");
  // label is optional, so a missing label also differs from the universe UUID and blocks.
  if (label != universe_uuid)
    blockers.push_back("the container under the universe name does not carry this universe label");
  // Example: a container observed as running or paused adds this blocker. Only created, exited and
  // stopped pass.
  if (status != "created" && status != "exited" && status != "stopped")
    blockers.push_back("the universe container is in state " + status +
                       ": only a container observed created, exited or stopped is collectable");
  if (frozen) blockers.push_back("the universe container's cgroup is frozen: its state cannot be observed reliably");
  return facts;
}

// R4: presence and size only.
json reservation_artifacts(const store::Layout& layout, const store::Reservation& reservation) {
  // If the migrations root is missing or is not a directory, the per-operation directory is not
  // inspected at all.
  struct stat root {};
  if (::lstat(layout.migrations().c_str(), &root) != 0 || !S_ISDIR(root.st_mode))
    return json{{"known", false}, {"reason", "the migration state directory is not prepared"}};
  // The directory is named by the reservation's operation ID. Its two artifacts are reported only
  // by presence and byte size.
  const std::string dir = layout.migration(reservation.operation_id);
  struct stat st {};
  const bool present = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return json{{"directory", dir},
              {"directory_present", present},
              {"archive", artifact_facts(dir, "checkpoint.tar.zst")},
              {"manifest", artifact_facts(dir, "manifest.json")},
              {"note", "presence and size only: this version collects no artifact and re-hashes none"}};
}

// R6, one ended authorization: the outcome must be bound to it and prove
// that nothing was restored.
json ended_outcome_facts(const json& a, const std::string& universe_uuid, const std::string& host_uuid,
                         std::vector<std::string>& blockers) {
  const std::string id = text_member(a, "authorization_id");
  // Remembering the count lets binds_to_this_authorization be true only when this call added no
  // blocker. Example: with 2 blockers before and one field mismatch, the count becomes 3 and the
  // flag is false.
  const std::size_t before = blockers.size();
  // The handoff is hashed again now and compared with the digest stored at issue time.
  const json handoff_now = digest_or_null(member_or_null(a, "handoff"));
  if (!json_equal(handoff_now, member_or_null(a, "handoff_sha256")))
    blockers.push_back("the handoff recorded for authorization " + id +
                       " no longer hashes to the value recorded when it was issued");
  const json outcome_text = member_or_null(a, "outcome");
  // Without an outcome string there is nothing to hash or parse, so the facts stop at
  // outcome_present false.
  if (!outcome_text.is_string()) {
    blockers.push_back("authorization " + id + " has no recorded outcome document");
    return json{{"authorization_id", id}, {"outcome_present", false}, {"state", "ended_not_restored"}};
  }
  const json outcome_now = digest_or_null(outcome_text);
  const json recorded = member_or_null(a, "outcome_sha256");
  // A recorded digest that is not a string blocks even when the current hash also failed.
  if (!recorded.is_string() || !json_equal(outcome_now, recorded))
    blockers.push_back("the outcome recorded for authorization " + id +
                       " no longer hashes to the value recorded when it was completed");
  auto parsed = parse_json(outcome_text.get_ref<const std::string&>());
  // An outcome that does not parse as an object ends the checks here; its fields cannot be
  // compared.
  if (!parsed || !parsed->is_object()) {
    blockers.push_back("the outcome recorded for authorization " + id + " is not a JSON object");
    return json{{"authorization_id", id},
                {"outcome_present", true},
                {"outcome_malformed", true},
                {"outcome_sha256_now", outcome_now},
                {"state", "ended_not_restored"}};
  }
  const json& outcome = *parsed;
  // Each field is compared as text, and each mismatch adds its own blocker. Example: result
  // "restored" adds a blocker naming "restored" instead of "not_restored".
  const std::pair<const char*, std::string> expected[] = {
      {"format", kOutcomeFormat},
      {"authorization_id", id},
      {"handoff_sha256", text_member(a, "handoff_sha256")},
      {"universe_uuid", universe_uuid},
      {"source_host_uuid", host_uuid},
      {"destination_host_uuid", text_member(a, "destination_host_uuid")},
      {"result", "not_restored"}};
  for (const auto& [field, value] : expected) {
    const std::string found = text_member(outcome, field);
    if (found != value)
      blockers.push_back("the outcome of authorization " + id + " names " + field + " " + double_quoted(found) +
                         " instead of " + double_quoted(value));
  }
  // A non-null restored_container_id blocks even when result reads not_restored.
  if (const json* restored = member(outcome, "restored_container_id"); restored && !restored->is_null())
    blockers.push_back("the outcome of authorization " + id +
                       " names a restored container: it is not a proof of non-restoration");
  const json completed_by = member_or_null(a, "completed_by_operation");
  if (!completed_by.is_string()) blockers.push_back("authorization " + id + " records no completing operation");
  const json result = member_or_null(outcome, "result");
  return json{{"authorization_id", id},
              {"outcome_present", true},
              {"outcome_sha256_now", outcome_now},
              {"handoff_sha256_now", handoff_now},
              {"destination_host_uuid", member_or_null(a, "destination_host_uuid")},
              {"result", result.is_string() ? result : json(nullptr)},
              {"decided_at", member_or_null(outcome, "decided_at")},
              {"completed_by_operation", completed_by},
              {"binds_to_this_authorization", blockers.size() == before},
              {"state", "ended_not_restored"}};
}

// With no class, the effect is action none. The lifts text differs between class 1, where the
// recorded container becomes operable again, and class 2.
json reservation_effect(const std::optional<std::string>& class_name) {
  if (!class_name) return json{{"operation", nullptr}, {"action", "none"}};
  return json{{"operation", "garbage_collect_apply"},
              {"action", "collect_reservation"},
              {"reservation_state", "collected"},
              {"tombstone", true},
              {"starts_nothing", true},
              {"lifts", *class_name == kClassNotRestored
                            ? "create is refused for this universe UUID by the tombstone; start, stop, delete, clone "
                              "and migration_restore_local of the recorded container become available again"
                            : "nothing to operate: the container is gone; create stays refused for this universe "
                              "UUID and the absent container ID never owns it again"}};
}

// The restore abort's own refusals over the process report, as blockers:
// the plan never calls collectable what the effect would refuse.
void process_blockers(const json& report, std::vector<std::string>& blockers) {
  using containment::AttemptProcesses;
  // Unknown, invalid count, invalid verdict and unprovable each add one blocker; any other verdict
  // adds none here.
  switch (containment::attempt_processes(report, true)) {
    case AttemptProcesses::unknown:
      blockers.push_back("whether processes of the failed restore survive could not be established: " +
                         string_member(report, "reason").value_or("no reason recorded"));
      break;
    case AttemptProcesses::invalid_count:
      blockers.push_back("the failed restore process observation has no valid count");
      break;
    case AttemptProcesses::invalid_verdict:
      blockers.push_back("the failed restore process observation has no valid authority verdict");
      break;
    case AttemptProcesses::unprovable:
      blockers.push_back(
          "processes naming the claimed container run outside its cgroups, so this host cannot prove they belong "
          "to the failed restore");
      break;
    default:
      break;
  }
}

}  // namespace

// Used only for class 2: a reservation outside these states is already settled and blocks.
bool open_reservation_state(const std::string& state) {
  return state == "reserved" || state == "checkpointing" || state == "checkpointed" || state == "checkpoint_failed" ||
         state == "transfer_authorized";
}

// lstat counts a symlink or a non-regular entry as absent; bytes is the size lstat reports.
json artifact_facts(const std::string& directory, const std::string& file_name) {
  struct stat st {};
  const std::string path = join_path(directory, file_name);
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return json{{"present", false}};
  return json{{"present", true}, {"bytes", static_cast<std::uint64_t>(st.st_size)}};
}

Result<Candidate> classify_reservation(const db::Connection& db, const store::Layout& layout,
                                       const std::string& universe_uuid, const store::Reservation& reservation,
                                       const std::optional<json>& inspection, const json& containers,
                                       const std::string& host_uuid) {
  // Ordered by created_at, then authorization_id, so the outcomes list and the blocker order are
  // repeatable between runs.
  ZANDREL_ASSIGN(std::vector<json> authorizations,
                 row_objects(db,
                             "SELECT authorization_id,operation_id,checkpoint_operation_id,destination_host_uuid,"
                             "handoff,handoff_sha256,state, created_at,updated_at,outcome,outcome_sha256,"
                             "completed_by_operation FROM migration_authorizations WHERE universe_uuid=?1 ORDER BY "
                             "created_at, authorization_id",
                             universe_uuid, kAuthorizationColumns));
  ZANDREL_ASSIGN(std::vector<json> claims,
                 row_objects(db,
                             "SELECT authorization_id,operation_id,state,container_id,created_at,updated_at FROM "
                             "migration_restore_claims WHERE universe_uuid=?1 ORDER BY created_at, authorization_id",
                             universe_uuid, kClaimColumns));
  // own holds authorizations made from this reservation's checkpoint. open holds any issued
  // authorization of the universe, so one row can be in both. Any completed_restored authorization
  // marks restored_elsewhere.
  std::vector<const json*> own, open;
  bool restored_elsewhere = false;
  for (const json& a : authorizations) {
    if (text_member(a, "checkpoint_operation_id") == reservation.operation_id) own.push_back(&a);
    if (text_member(a, "state") == "issued") open.push_back(&a);
    if (text_member(a, "state") == "completed_restored") restored_elsewhere = true;
  }
  // A claim still restoring or restore_failed blocks the reservation whatever its class.
  std::vector<const json*> unresolved;
  for (const json& c : claims) {
    const std::string state = text_member(c, "state");
    if (state == "restoring" || state == "restore_failed") unresolved.push_back(&c);
  }

  Candidate candidate;
  candidate.kind = "reservation";
  candidate.key = universe_uuid;
  candidate.universe_uuid = universe_uuid;
  std::vector<std::string>& blockers = candidate.blockers;

  // Container facts come first, so container blockers precede authorization blockers in the list.
  const json container = reservation_container_facts(universe_uuid, reservation, inspection, containers, blockers);
  const bool present = inspection.has_value();

  for (const json* a : open)
    blockers.push_back("transfer authorization " + text_member(*a, "authorization_id") +
                       " is still open (state issued) for this universe: only a verified destination outcome bound "
                       "to it can end it");
  for (const json* c : unresolved)
    blockers.push_back("restore claim " + text_member(*c, "authorization_id") +
                       " of this universe is unresolved (state " + text_member(*c, "state") + ") on this host");
  const json detail = reservation.detail_value();
  // A non-null authorization_id in the reservation's detail blocks even when it is not a string;
  // the message then names no ID.
  if (const json held = member_or_null(detail, "authorization_id"); !held.is_null())
    blockers.push_back("the reservation still holds authorization " +
                       (held.is_string() ? held.get<std::string>() : std::string()));

  json outcomes = json::array();
  // Class 1 is chosen whenever the reservation has authorizations of its own. Failing conditions
  // only add blockers, so the candidate shows class 1 but is not collectable.
  if (!own.empty()) {
    for (const json* a : own) {
      const std::string id = text_member(*a, "authorization_id");
      const std::string state = text_member(*a, "state");
      if (state != "ended_not_restored") {
        blockers.push_back("authorization " + id + " of this reservation is in state " + state +
                           ", not ended_not_restored");
        outcomes.push_back(json{{"authorization_id", id}, {"state", state}, {"binds_to_this_authorization", false}});
        continue;
      }
      outcomes.push_back(ended_outcome_facts(*a, universe_uuid, host_uuid, blockers));
    }
    // Class 1 also needs the reservation checkpointed and the same container still present in its
    // checkpointed state; absence blocks.
    if (reservation.state != "checkpointed")
      blockers.push_back("the reservation is in state " + reservation.state +
                         ": class 1 collects a checkpointed reservation whose authorizations all ended not_restored");
    if (present && is_true(container, "same_reserved_container") && !is_true(container, "checkpointed"))
      blockers.push_back("the reserved container is no longer in its checkpointed state");
    if (!present)
      blockers.push_back(
          "the reserved container is absent: class 1 requires a fresh observation of the stopped, checkpointed "
          "source it releases");
    candidate.class_name = kClassNotRestored;
  } else if (present) {
    blockers.push_back(
        "the reserved container is still present and no authorization was ever issued for this reservation: this is "
        "a release or an abandonment decision (migration_release, migration_abandon), not a collection");
  } else if (is_true(container, "recorded_container_present_under_another_name")) {
    blockers.push_back("the reserved container is absent under its name but still exists under another name");
  } else {
    if (!open_reservation_state(reservation.state))
      blockers.push_back("the reservation is in state " + reservation.state + ": it is already settled");
    if (restored_elsewhere)
      blockers.push_back("an authorization of this universe completed with a verified restore elsewhere");
    candidate.class_name = kClassContainerAbsent;
  }
  // Derived from the final class, so an unclassified candidate proposes action none.
  candidate.proposed_effect = reservation_effect(candidate.class_name);

  json claim_rows = json::array();
  for (const json& c : claims) claim_rows.push_back(c);
  // Counts are recorded next to the lists, so a reader can tell an empty outcomes list from a
  // reservation with no authorizations.
  candidate.proofs = json{{"reservation", reservation.view()},
                          {"container", container},
                          {"artifacts", reservation_artifacts(layout, reservation)},
                          {"authorizations_of_this_reservation", own.size()},
                          {"authorizations_of_this_universe", authorizations.size()},
                          {"open_authorizations", open.size()},
                          {"outcomes", std::move(outcomes)},
                          {"restore_claims", std::move(claim_rows)},
                          {"unresolved_restore_claims", unresolved.size()}};
  return candidate;
}

// Always class 3; whether it is collectable depends only on the blockers found below.
Result<Candidate> classify_claim(const db::Connection& db, const json& claim, const std::optional<json>& inspection) {
  const std::string universe_uuid = text_member(claim, "universe_uuid");
  // A missing or non-integer created_at becomes 0. Then any container whose Created time parses to
  // an epoch of 0 or later counts as created after the claim.
  const std::int64_t created_at =
      member_or_null(claim, "created_at").is_number_integer() ? claim["created_at"].get<std::int64_t>() : 0;
  Candidate candidate;
  candidate.kind = "restore_claim";
  candidate.key = text_member(claim, "authorization_id");
  candidate.universe_uuid = universe_uuid;
  candidate.class_name = kClassFailedClaim;
  std::vector<std::string>& blockers = candidate.blockers;

  // The scope unit name is the restore prefix, the claim's operation ID and the scope suffix; a
  // busy or unqueryable unit blocks.
  const std::string unit = host::kRestoreUnitPrefix + text_member(claim, "operation_id") + host::kScopeSuffix;
  const bool busy = host::unit_busy(unit);
  if (busy)
    blockers.push_back("the restore scope " + unit + " of this claim has not finished, or its state cannot be queried");

  const json recorded = member_or_null(claim, "container_id");
  // Without a recorded container ID no cgroup can be named, so a report with known false stands in
  // for the runtime reading.
  const json processes = recorded.is_string()
                             ? containment::runtime_processes(recorded.get<std::string>(), created_at)
                             : json{{"observed_at", now()},
                                    {"known", false},
                                    {"reason", "this claim recorded no container, so no cgroup can be read for it"}};

  json container{{"observed_at", now()}, {"present", false}};
  // With no container under the universe name, only the scope and process checks can block.
  if (inspection) {
    const json& doc = *inspection;
    const std::string id = text_member(doc, "Id");
    const json created = member_or_null(doc, "Created");
    const auto created_epoch = created.is_string() ? host::epoch(created.get_ref<const std::string&>()) : std::nullopt;
    // Example: a claim created at 1000 and a container created at 999 gives false and the predates
    // blocker.
    const bool after_claim = created_epoch && *created_epoch >= created_at;
    const bool labelled = host::labelled_for(doc, universe_uuid);
    // An error from the ownership lookup aborts the whole classification instead of becoming a
    // blocker.
    ZANDREL_ASSIGN(bool owned, universe::verified_owner(db, id));
    container = json{{"observed_at", now()},
                     {"present", true},
                     {"container_id", id},
                     {"state", host::status(doc)},
                     {"created_after_claim", after_claim},
                     {"carries_universe_label", labelled},
                     {"owned_by_a_verified_operation", owned},
                     {"cgroup_frozen", host::frozen(id)},
                     {"observed", host::state_view(doc)}};
    if (host::process_active(doc))
      blockers.push_back(
          "the container under the universe name is running: a failed restore's abort never touches a running "
          "universe");
    if (!labelled)
      blockers.push_back(
          "the container under the universe name does not carry this universe label, so this claim did not create it");
    if (!after_claim) blockers.push_back("the container under the universe name predates this claim");
    if (owned)
      blockers.push_back("the container under the universe name is owned by a verified operation of this host");
  }
  process_blockers(processes, blockers);

  // Reclaiming processes is required only when the report authorizes reclaim and counts at least
  // one process. surviving_processes stays null unless reclaim is authorized.
  const bool authorizes = is_true(processes, "authorizes_reclaim");
  const auto count = containment::process_count(processes);
  candidate.proposed_effect = json{
      {"operation", "garbage_collect_apply"},
      {"action", "abort_failed_restore"},
      {"delegates_to", "migration_restore_abort"},
      {"authorization_id", candidate.key},
      {"requires_reclaim_processes", authorizes && count && *count > 0},
      {"surviving_processes", authorizes ? member_or_null(processes, "count") : json(nullptr)},
      {"note",
       "the effect is migration_restore_abort's own contract: it removes only a non-running container created by "
       "this claim, and ends processes only with an explicit reclaim_processes and only those it can prove belong to "
       "the attempt. The collector manages no process itself."}};
  // The claim row is kept whole in proofs, beside the scope state, the container facts and the raw
  // process report that the blockers were derived from.
  candidate.proofs = json{{"claim", claim},
                          {"restore_scope", {{"unit", unit}, {"busy", busy}}},
                          {"container", container},
                          {"runtime_processes", processes}};
  return candidate;
}

}  // namespace zandrel::collector
