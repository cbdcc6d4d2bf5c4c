// What travels between hosts: the handoff, manifest and outcome documents as
// the destination and the source judge them, and the archive's config.dump
// with tar's listing of it. The input is cut at NUL bytes into a document, a
// second document and a listing, so one input can steer all of them.
#include "common/json.h"
#include "host/archive_tools.h"
#include "ops/restore/destination_assessment.h"
#include "ops/restore/handoff.h"
#include "ops/transfer/outcome_binding.h"

#include "parts.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

zandrel::json document(std::string_view text) {
  auto parsed = zandrel::parse_json(std::string(text));
  return parsed ? std::move(parsed).value() : zandrel::json(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zandrel;
  const std::vector<std::string_view> parts = nul_parts(data, size, 3);

  const json first = document(parts[0]), second = document(parts[1]);
  (void)restore::malformed_fields(first, "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c");
  (void)restore::compare_manifest(first, second);
  store::Authorization a;
  a.authorization_id = text_member(second, "authorization_id");
  a.universe_uuid = text_member(second, "universe_uuid");
  a.destination_host_uuid = text_member(second, "destination_host_uuid");
  a.handoff_sha256 = text_member(second, "handoff_sha256");
  (void)transfer::outcome_mismatches(first, a, text_member(second, "source_host_uuid"));

  if (auto contents = host::read_contents(parts[0], parts[2])) {
    json report = json::object();
    (void)restore::archive_config_blockers(*contents, second, "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c", report);
    (void)dump_compact(report);
  }
  return 0;
}
