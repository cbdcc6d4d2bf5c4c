// What the daemon reads from Podman: listing and inspect documents into
// state views, labels, image IDs and timestamps, and the container-details
// pieces built from inspect, stats and nested listings. The input is taken
// as Podman's standard output; each reader must cope with any shape.
#include "common/json.h"
#include "host/container_state.h"
#include "host/labels.h"
#include "host/podman.h"
#include "reports/explorer/explorer.h"

#include <cstdint>
#include <string_view>

namespace {

using zandrel::json;

void read_document(const json& doc) {
  using namespace zandrel::host;
  (void)status(doc);
  (void)stopped(doc);
  (void)process_active(doc);
  (void)label(doc);
  (void)image_id(doc);
  (void)zandrel::dump_compact(state_view(doc));
  (void)zandrel::dump_compact(zandrel::explorer::configuration(doc));
  (void)zandrel::explorer::storage(zandrel::Result<json>(doc));
  if (auto samples = zandrel::explorer::metric_samples(doc)) (void)zandrel::dump_compact(*samples);
  if (auto nested = zandrel::explorer::nested_inventory(doc)) (void)zandrel::explorer::presentation(*nested);
  if (const json* state = zandrel::member(doc, "State"))
    for (const char* key : {"StartedAt", "FinishedAt"})
      if (auto text = zandrel::string_member(*state, key)) (void)epoch(*text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zandrel::host::epoch(text);

  auto parsed = zandrel::parse_json(text);
  if (!parsed) return 0;
  // What the daemon writes of a value it read must read back as the same value.
  auto again = zandrel::parse_json(zandrel::dump_compact(*parsed));
  if (!again || !zandrel::json_equal(*parsed, *again)) __builtin_trap();

  read_document(*parsed);
  if (parsed->is_array())
    for (const json& entry : *parsed) read_document(entry);
  return 0;
}
