/*
 * Reads a migration request into SourceFacts field by field through the journal helpers, and
 * returns an error at the first rule broken: the container ID must be a full 64-character
 * lowercase hex ID, both host UUIDs must be well formed, and the two hosts must differ. Nothing is
 * checked against this host here.
 */
#include "ops/migration/requests.h"

#include "journal/request_fields.h"

namespace zandrel::migration {

Result<SourceFacts> parse_source_facts(const json& request, const std::string&) {
  SourceFacts r;
  ZANDREL_ASSIGN(r.container_id, journal::text(request, "container_id"));
  if (!journal::full_container_id(r.container_id))
    return error("container_id must be a full 64-character lowercase hexadecimal container ID");
  ZANDREL_ASSIGN(r.image, journal::image_field(request));
  ZANDREL_ASSIGN(r.source_host_uuid, journal::text(request, "source_host_uuid"));
  ZANDREL_ASSIGN(r.destination_host_uuid, journal::text(request, "destination_host_uuid"));
  if (!journal::is_uuid(r.source_host_uuid) || !journal::is_uuid(r.destination_host_uuid))
    return error("source_host_uuid and destination_host_uuid must be UUIDs");
  if (r.source_host_uuid == r.destination_host_uuid)
    return error("destination_host_uuid must differ from source_host_uuid");
  return r;
}

}  // namespace zandrel::migration
