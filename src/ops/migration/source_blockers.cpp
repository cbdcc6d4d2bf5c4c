/*
 * Judges what an assessment has already read. container_blockers checks a parsed request against
 * this host, the inspection document and the image listing. libpod_scope vets the cgroup path, and
 * required_bytes, writable_layer_bytes and judge_space size a dump against each filesystem.
 * Blockers are collected rather than returned at the first failure, so one report lists every
 * failed check.
 */
#include "ops/migration/source_blockers.h"

#include "common/text.h"
#include "host/container_state.h"
#include "host/df.h"
#include "host/labels.h"
#include "ops/migration/assessment.h"

namespace zandrel::migration {

std::vector<std::string> container_blockers(const SourceFacts& request, const json& doc, const std::string& host_uuid,
                                            const json& images) {
  std::vector<std::string> blockers;
  // No check returns early; each failure appends its text and the next check still runs.
  if (request.source_host_uuid != host_uuid)
    blockers.push_back("source_host_uuid " + request.source_host_uuid + " is not this host");
  if (request.destination_host_uuid == host_uuid) blockers.push_back("destination_host_uuid is this host");

  if (string_member(doc, "Id") != request.container_id)
    blockers.push_back("container_id does not match the universe container");
  // Both sides go through bare_image_id, so a sha256: prefix on the request or on the inspection
  // does not matter.
  const std::string image = host::bare_image_id(request.image);
  if (host::bare_image_id(string_member(doc, "Image").value_or("")) != image)
    blockers.push_back("image does not match the universe container image");
  bool present = false;
  // A listing that is not an array leaves present false and so blocks.
  if (images.is_array())
    for (const json& entry : images) present = present || host::image_id(entry) == image;
  if (!present) blockers.push_back("image is not present in the local store");

  const std::string status = host::status(doc);
  if (status != "running")
    blockers.push_back("container state " + status + " is not running; only a running process can be checkpointed");
  const json* network = nested(doc, "HostConfig", "NetworkMode");
  // A missing key, or any value other than the string none, blocks.
  if (!network || !network->is_string() || network->get_ref<const std::string&>() != "none")
    blockers.push_back("network mode is not none");
  const json* mounts = member(doc, "Mounts");
  if (!mounts || !mounts->is_array() || !mounts->empty()) blockers.push_back("container has volumes or bind mounts");
  // Privilege must be proven false: a missing key, or a non-boolean such as the text "false",
  // blocks.
  if (!is_false(nested(doc, "HostConfig", "Privileged")))
    blockers.push_back("container is privileged or its privilege mode is unknown");
  if (is_true(nested(doc, "Config", "Tty")))
    blockers.push_back("containers with a TTY are outside the qualified scope");
  return blockers;
}

std::optional<std::string> libpod_scope(const json& doc) {
  const json* path = nested(doc, "State", "CgroupPath");
  if (!path || !path->is_string()) return std::nullopt;
  const std::string& text = path->get_ref<const std::string&>();
  // The '..' test is needed besides the prefix test: the prefix followed by ../../system.slice
  // passes the prefix test but would leave the scope.
  if (text.size() < kShortestLibpodScope || !starts_with(text, kLibpodScopePrefix) ||
      text.find("..") != std::string::npos)
    return std::nullopt;
  return text;
}

std::uint64_t required_bytes(std::uint64_t memory, std::uint64_t writable_layer) {
  std::uint64_t required = 0;
  // Overflow in doubling or in adding the layer saturates at UINT64_MAX, so a huge measurement can
  // only block and never wraps to a small requirement.
  if (__builtin_mul_overflow(memory, 2, &required) || __builtin_add_overflow(required, writable_layer, &required))
    return UINT64_MAX;
  return host::plus_headroom(required);
}

std::uint64_t writable_layer_bytes(const json& sized_inspection) {
  const json* size =
      sized_inspection.is_array() && !sized_inspection.empty() ? member(sized_inspection.front(), "SizeRw") : nullptr;
  return (size ? json_u64(*size) : std::nullopt).value_or(0);
}

void judge_space(const std::string& path, const Result<std::uint64_t>& available, std::uint64_t required,
                 std::vector<std::string>& blockers) {
  // Available bytes equal to required pass; only strictly fewer block.
  if (!available)
    blockers.push_back("available bytes under " + path + " could not be observed: " + available.error().message);
  else if (*available < required)
    blockers.push_back(std::to_string(*available) + " bytes available under " + path + ", " + std::to_string(required) +
                       " required");
}

}  // namespace zandrel::migration
