/*
 * Decides whether a Podman image is a snapshot left behind by a clone into `universe_uuid`,
 * starting from the operation ID on the image's snapshot-operation label. That operation's request
 * must be a clone into this universe, from the universe named on the image's universe label. An
 * unlabelled image, an unknown operation or any other request gives false. A clone that is not
 * verified claims the image outright. A verified clone must have recorded this image's ID and the
 * same snapshot-source label value in its result.
 */
#include "lifecycle/snapshot_provenance.h"

#include "lifecycle/labels.h"
#include "lifecycle/podman.h"
#include "lifecycle/snapshot.h"

#include <optional>

namespace zandrel::lifecycle {
Result<bool> snapshot_provenance(const db::Connection& db, const std::string& universe_uuid, const json& image) {
  const auto operation_id = image_label(image, kSnapshotOperationLabel);
  if (!operation_id) return false;
  ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, "SELECT request,status,result FROM operations WHERE id=?1"));
  stmt.bind(1, *operation_id);
  ZANDREL_ASSIGN(bool row, stmt.step());
  if (!row) return false;
  ZANDREL_ASSIGN(std::string request_text, stmt.text(0));
  ZANDREL_ASSIGN(std::string status, stmt.text(1));
  ZANDREL_ASSIGN(std::optional<std::string> result_text, stmt.optional_text(2));

  ZANDREL_ASSIGN(json request, parse_json(request_text));
  if (string_member(request, "operation") != "clone") return false;
  if (string_member(request, "universe_uuid") != universe_uuid) return false;
  if (string_member(request, "source_uuid") != image_label(image, kUniverseLabel)) return false;
  // A clone that never completed left this image behind; nothing else uses it.
  if (status != "verified") return true;

  ZANDREL_ASSIGN(json result, parse_json(result_text.value_or("null")));
  const auto recorded_image = string_member(result, "snapshot_image");
  const json* labels = member(image, "Labels");
  // An image without Labels compares as null. It therefore matches only a result whose
  // source_container_id is null or absent.
  const json source_label = labels ? member_or_null(*labels, kSnapshotSourceLabel) : json(nullptr);
  return recorded_image == image_id(image) && json_equal(member_or_null(result, "source_container_id"), source_label);
}

}  // namespace zandrel::lifecycle
