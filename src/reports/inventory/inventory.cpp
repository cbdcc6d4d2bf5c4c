/*
 * Passes Podman's JSON container list through unchanged; a failed listing becomes an error
 * carrying Podman's stderr, converted lossily to UTF-8.
 */
#include "reports/inventory/inventory.h"

#include "common/text.h"
#include "host/podman_reports.h"

namespace zandrel::inventory {

Result<json> report() {
  ZANDREL_ASSIGN(host::InventoryListing listing, host::inventory_listing());
  if (!listing.succeeded) return error("Podman failed: " + lossy_utf8(listing.err));
  ZANDREL_ASSIGN(json containers, parse_json(listing.out));
  return json{{"containers", std::move(containers)}, {"store", "default rootful Podman"}};
}

}  // namespace zandrel::inventory
