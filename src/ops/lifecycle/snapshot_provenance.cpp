/*
 * Decides whether a snapshot image may be deleted with its universe, from its labels and the
 * journal row that its operation label names. The row's request must be a clone into this universe
 * from the source named on the image. An unverified clone is accepted at that point; a verified
 * one must also have recorded this image's ID and source container.
 */
#include "ops/lifecycle/snapshot_provenance.h"

#include "host/labels.h"
#include "journal/records.h"
#include "ops/lifecycle/snapshot.h"

#include <optional>

namespace zandrel::lifecycle {
Result<bool> snapshot_provenance(const db::Connection& db, const std::string& universe_uuid, const json& image) {
  const auto operation_id = host::image_label(image, kSnapshotOperationLabel);
  // An absent label gives false; the tests show that a non-string label also gives false.
  if (!operation_id) return false;
  ZANDREL_ASSIGN(auto clone, journal::recorded(db, *operation_id));
  // An operation ID that the journal has no row for gives false rather than an error.
  if (!clone) return false;

  // A stored request that cannot be parsed is returned as an error, not false.
  ZANDREL_ASSIGN(json request, clone->request());
  if (string_member(request, "operation") != "clone") return false;
  if (string_member(request, "universe_uuid") != universe_uuid) return false;
  // Both sides absent compare equal, so a clone request without source_uuid matches an image
  // without a universe label.
  if (string_member(request, "source_uuid") != host::image_label(image, host::kUniverseLabel)) return false;
  // A clone that never completed left this image behind; nothing else uses it.
  if (!clone->verified()) return true;

  // A stored result that cannot be parsed is an error; the tests show that a verified row with no
  // result gives false.
  ZANDREL_ASSIGN(json result, clone->result());
  const auto recorded_image = string_member(result, "snapshot_image");
  const json* labels = member(image, "Labels");
  const json source_label = labels ? member_or_null(*labels, kSnapshotSourceLabel) : json(nullptr);
  // The test records the 64 hex digits without "sha256:" against an Id of "sha256:" plus those
  // digits and expects a match. A missing Labels object gives a null source label, which matches
  // only a null source_container_id.
  return recorded_image == host::image_id(image) &&
         json_equal(member_or_null(result, "source_container_id"), source_label);
}

}  // namespace zandrel::lifecycle
