/*
 * Judges, from the source host's side, a reservation whose checkpoint never led to a transfer.
 * observe_source reduces the inspect document under the universe's name to a SourceObservation.
 * Each of the three blocker functions tests one recovery operation (release, abandon or local
 * restore) against the reservation's state, its authorizations, that observation and the artifact
 * check, and collects every blocker instead of stopping at the first. recovery_decision turns a
 * blocker list into a verdict. recovery_availability computes all three verdicts from one set of
 * inputs for the status report.
 */
#include "universe/source_recovery.h"

#include "common/text.h"
#include "host/container_state.h"
#include "host/paths.h"
#include "store/artifacts.h"
#include "store/authorization.h"

#include <sys/stat.h>

#include <algorithm>

namespace zandrel::universe {
namespace {

// A JSON null inspection counts as no document, the same as nullopt.
bool has_document(const Lookup& inspection) { return inspection && !inspection->is_null(); }

// Podman's kept checkpoint of the container: only a StaticDir inside the
// default store, naming no parent, whose inventory is a regular file.
std::optional<std::string> kept_checkpoint_of(const json& doc) {
  const auto static_dir = string_member(doc, "StaticDir");
  std::string store_prefix(host::kPodmanGraphRoot);
  store_prefix += '/';
  // The directory must begin with the graph root followed by a slash, so a sibling directory whose
  // name merely begins like the root fails. Two dots anywhere reject the path, even inside a
  // single name.
  if (!static_dir || static_dir->size() < store_prefix.size() || !starts_with(*static_dir, store_prefix) ||
      static_dir->find("..") != std::string::npos)
    return std::nullopt;
  const std::string dir = *static_dir + "/checkpoint";
  struct stat st {};
  // Kept files count only when checkpoint/inventory.img under the directory is a regular file; a
  // missing file or a file of another type yields nullopt.
  if (::stat((dir + "/inventory.img").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return dir;
}

// Joins with "; ": blockers {"a", "b"} give "a; b", and no blockers give an empty string.
std::string joined(const Blockers& blockers) {
  std::string text;
  for (const std::string& b : blockers) text += (text.empty() ? "" : "; ") + b;
  return text;
}

// Writes one entry per authorization as its ID, a space and its state, separated by commas, e.g.
// "A1 ended_not_restored". A missing member becomes an empty string.
std::string authorization_list(const json& authorizations) {
  std::string list;
  for (const json& a : authorizations) {
    if (!list.empty()) list += ", ";
    list += string_member(a, "authorization_id").value_or("") + " " + string_member(a, "state").value_or("");
  }
  return list;
}

}  // namespace

SourceObservation observe_source(const std::string& container_id, const Lookup& inspection) {
  SourceObservation seen;
  seen.inspection = inspection;
  if (!has_document(inspection)) return seen;
  const json& doc = *inspection;
  // Present only when the document's Id equals the reserved container's ID exactly. Running and
  // checkpointed are still read from another container's document.
  seen.present = string_member(doc, "Id") == container_id;
  seen.running = host::process_active(doc);
  // Only the JSON boolean true counts; a string "true" leaves checkpointed false.
  seen.checkpointed = is_true(host::state_copy(doc, "Checkpointed"));
  // Kept checkpoint files are looked for only in the reserved container's own document.
  if (seen.present) seen.kept_checkpoint = kept_checkpoint_of(doc);
  return seen;
}

Result<store::Reservation> checkpoint_reservation(const db::Connection& db, const std::string& universe_uuid,
                                                  const std::string& checkpoint_operation_id) {
  ZANDREL_ASSIGN(auto held, store::reservation(db, universe_uuid));
  // Having no reservation and holding a reservation of another checkpoint operation are both
  // failures; the second carries the reservation's view.
  if (!held)
    return failure("The universe has no migration reservation on this host; there is nothing to recover",
                   json{{"universe_uuid", universe_uuid}});
  if (held->operation_id != checkpoint_operation_id)
    return failure(
        "The reservation belongs to checkpoint operation " + held->operation_id + ", not " + checkpoint_operation_id,
        json{{"reservation", held->view()}});
  return std::move(*held);
}

Result<json> artifacts_of(const store::Layout& layout, const store::Reservation& reservation) {
  // The digests recorded at checkpoint are read from the reservation's detail and passed on as
  // found, possibly absent.
  const json detail = reservation.detail_value();
  return store::verify_artifacts(layout, reservation.operation_id, string_member(detail, "archive_sha256"),
                                 string_member(detail, "manifest_sha256"));
}

Result<bool> under_another_name(const host::Podman& podman, const std::string& container_id) {
  ZANDREL_ASSIGN(json listing, podman.containers());
  return host::listed(listing, container_id);
}

Blockers release_blockers(const store::Reservation& reservation, const SourceObservation& observation,
                          const json& authorizations) {
  Blockers blockers;
  // Every blocker is gathered, in the order state, authorizations, container. Whether the
  // container is still checkpointed is not judged here.
  if (reservation.state != "checkpointed" && reservation.state != "checkpoint_failed")
    blockers.push_back("the reservation is in state " + reservation.state +
                       "; only a checkpointed or checkpoint_failed reservation can be released");
  // Any authorization blocks, whatever its state. For example, one row A1 in state
  // ended_not_restored gives "1 transfer authorization(s) ... (A1 ended_not_restored); ...".
  if (!authorizations.empty())
    blockers.push_back(std::to_string(authorizations.size()) +
                       " transfer authorization(s) were issued for this reservation (" +
                       authorization_list(authorizations) +
                       "); once an authorization exists only a verified destination outcome bound to it can end the "
                       "reservation");
  // The three container tests exclude one another, so at most one container blocker is added.
  if (!has_document(observation.inspection))
    blockers.push_back(
        "the reserved source container is absent; release requires a fresh observation of the same container, and "
        "migration_abandon is the path for a reservation whose container is gone");
  else if (!observation.present)
    blockers.push_back("the container under the universe name is not the reserved source container");
  else if (observation.running)
    blockers.push_back("the reserved source container is running; stop it explicitly first");
  return blockers;
}

Blockers abandon_blockers(const store::Reservation& reservation, const Lookup& inspection,
                          std::size_t authorization_count, bool under_another_name) {
  static const char* const kAbandonable[] = {"reserved", "checkpointing", "checkpoint_failed", "checkpointed"};
  Blockers blockers;
  // The state must be one of the four in kAbandonable; any other state, released for example, is
  // refused.
  if (std::find(std::begin(kAbandonable), std::end(kAbandonable), reservation.state) == std::end(kAbandonable))
    blockers.push_back("the reservation is in state " + reservation.state +
                       "; only a reserved, checkpointing, checkpoint_failed or checkpointed reservation can be "
                       "abandoned");
  if (authorization_count > 0)
    blockers.push_back(std::to_string(authorization_count) +
                       " transfer authorization(s) were issued for this reservation; only a verified destination "
                       "outcome bound to one of them can end it");
  // Unlike release, any document under the name blocks, whether it belongs to the reserved
  // container or to another.
  if (has_document(inspection))
    blockers.push_back(
        "a container occupies the universe name; abandonment is only for a reservation whose container is gone, and "
        "migration_release is the path for one that is still there");
  if (under_another_name) blockers.push_back("the reserved source container exists under another name");
  return blockers;
}

Blockers restore_local_blockers(const store::Reservation& reservation, const SourceObservation& observation,
                                const json& artifacts, bool under_another_name) {
  Blockers blockers;
  // A local restore needs a released or collected reservation, so the reservation must pass
  // through release or a garbage collection first.
  if (reservation.state != "released" && reservation.state != "collected")
    blockers.push_back("the reservation is in state " + reservation.state +
                       "; a local restore resumes a released reservation, so migration_release comes first, or a "
                       "garbage collection that ends a terminal one");
  // With the name free, memory can only come from the preserved archive. A missing
  // archive_sha256_matches member counts as no match, and the container must also not sit under
  // another name.
  if (!has_document(observation.inspection)) {
    if (under_another_name) blockers.push_back("the reserved source container exists under another name");
    if (!is_true(member_or_null(artifacts, "archive_sha256_matches")))
      blockers.push_back(
          "the reserved container is absent and the preserved archive is missing or no longer hashes to the value "
          "recorded at checkpoint; there is nothing to resume");
  } else if (!observation.present) {
    blockers.push_back("the container under the universe name is not the reserved source container");
  } else if (observation.running) {
    blockers.push_back("the reserved source container is running; there is nothing to resume");
  } else if (observation.checkpointed) {
    // A stopped, checkpointed reserved container resumes from Podman's kept files, so only their
    // absence blocks; a matching archive does not help while the name is occupied.
    if (!observation.kept_checkpoint)
      blockers.push_back(
          "the checkpoint files Podman kept for the reserved container are gone; delete the universe to restore the "
          "preserved archive under this name");
  } else {
    // A stopped container that is no longer checkpointed always blocks here, whatever the archive
    // says.
    blockers.push_back(
        "the reserved source container is no longer in its checkpointed state, so its memory is gone from Podman; "
        "delete the universe to restore the preserved archive under this name, or start it afresh");
  }
  return blockers;
}

json recovery_decision(const Blockers& blockers) {
  // Blockers {"a", "b"} give permitted false and reason "a; b"; no blockers give permitted true
  // and a null reason.
  return json{{"permitted", blockers.empty()},
              {"blockers", blockers},
              {"reason", blockers.empty() ? json(nullptr) : json(joined(blockers))}};
}

Result<json> recovery_availability(const db::Connection& db, const host::Podman& podman,
                                   const std::string& universe_uuid, const store::Reservation& reservation,
                                   const Lookup& inspection, std::size_t counted, const json& artifacts) {
  // The authorizations are read once and feed both the release judgement and the abandon
  // judgement.
  ZANDREL_ASSIGN(json authorizations, store::issued_for_reservation(db, universe_uuid, reservation.operation_id));
  const SourceObservation seen = observe_source(reservation.container_id, inspection);
  bool elsewhere = false;
  // memory_source stays "none" unless kept files exist under an occupied name or the archive
  // matches under a free one. It is reported even when restore_local is refused.
  const char* memory_source = "none";
  // Podman's listing is consulted only when nothing holds the universe's name, so elsewhere stays
  // false otherwise.
  if (has_document(inspection)) {
    // The archive cannot be restored while the name is occupied.
    if (seen.kept_checkpoint) memory_source = kKeptCheckpointFiles;
  } else {
    ZANDREL_ASSIGN(elsewhere, under_another_name(podman, reservation.container_id));
    if (is_true(member_or_null(artifacts, "archive_sha256_matches"))) memory_source = kPreservedArchive;
  }
  json restore_local = recovery_decision(restore_local_blockers(reservation, seen, artifacts, elsewhere));
  restore_local["memory_source"] = memory_source;
  return json{
      {"release", recovery_decision(release_blockers(reservation, seen, authorizations))},
      {"abandon", recovery_decision(abandon_blockers(reservation, inspection, authorizations.size(), elsewhere))},
      {"restore_local", std::move(restore_local)},
      {"authorizations_ever_issued", std::max(counted, authorizations.size())},
      {"observed",
       {{"reserved_container_present", seen.present},
        {"reserved_container_running", seen.running},
        {"reserved_container_checkpointed", seen.checkpointed},
        {"kept_checkpoint_files", seen.kept_checkpoint ? json(*seen.kept_checkpoint) : json(nullptr)},
        {"reserved_container_under_another_name", elsewhere}}}};
}

}  // namespace zandrel::universe
