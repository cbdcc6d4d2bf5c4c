// Turning Podman's answers into the parts of the container report.

#include "common/text.h"
#include "reports/explorer/explorer.h"

#include <array>
#include <utility>

namespace zandrel::explorer {
namespace {
// The path holds the target plus at most three parents, matching the "1..4" refusal text.
constexpr std::size_t kMaxDepth = 4;

// doc.<outer>.<inner>, or null.
json nested_or_null(const json& doc, std::string_view outer, std::string_view inner) {
  return copy_or_null(nested(doc, outer, inner));
}

// The value under the first alias the sample carries, or null.
json first_alias(const json& sample, std::initializer_list<std::string_view> keys) {
  // The first key present wins even when its value is null, so a null cpu_percent hides a later
  // CPU alias; later aliases are read only when earlier keys are absent.
  for (std::string_view key : keys)
    if (const json* value = member(sample, key)) return *value;
  return nullptr;
}
}  // namespace

Result<std::vector<std::string>> container_path(const json& request) {
  const json* path = member(request, "container_path");
  if (!path || !path->is_array()) return error("container_path must be an array");
  // Checks run in order: shape, then depth, then each element in path order, so the first bad
  // element decides the message.
  if (path->empty() || path->size() > kMaxDepth) return error("Container path depth must be 1..4");
  std::vector<std::string> ids;
  for (const json& element : *path) {
    if (!element.is_string()) return error("Invalid container ID");
    const auto& id = element.get_ref<const std::string&>();
    // Requires exactly 64 lowercase hex characters; short 12-character IDs, uppercase and
    // 65-character strings are refused.
    if (!is_lower_hex(id, 64)) return error("Full hexadecimal container IDs required");
    ids.push_back(id);
  }
  return ids;
}

json configuration(const json& doc) {
  const json* mounts = member(doc, "Mounts");
  return json{
      {"hostname", nested_or_null(doc, "Config", "Hostname")},
      {"image", copy_or_null(member(doc, "ImageName"))},
      {"user", nested_or_null(doc, "Config", "User")},
      {"memory_limit_bytes", nested_or_null(doc, "HostConfig", "Memory")},
      {"memory_swap_limit_bytes", nested_or_null(doc, "HostConfig", "MemorySwap")},
      {"cpu_quota", nested_or_null(doc, "HostConfig", "CpuQuota")},
      {"cpu_period", nested_or_null(doc, "HostConfig", "CpuPeriod")},
      {"cpu_shares", nested_or_null(doc, "HostConfig", "CpuShares")},
      {"cpuset_cpus", nested_or_null(doc, "HostConfig", "CpusetCpus")},
      {"network_mode", nested_or_null(doc, "HostConfig", "NetworkMode")},
      {"privileged", nested_or_null(doc, "HostConfig", "Privileged")},
      {"restart_policy", nested_or_null(doc, "HostConfig", "RestartPolicy")},
      {"mount_count", mounts && mounts->is_array() ? json(mounts->size()) : json(nullptr)},
  };
}

json storage(const Result<json>& sized_inspection) {
  json writable = nullptr, rootfs = nullptr;
  // A failed or empty sized inspection only leaves the sizes unknown.
  if (sized_inspection.ok() && sized_inspection->is_array() && !sized_inspection->empty()) {
    const json& doc = sized_inspection->front();
    writable = copy_or_null(member(doc, "SizeRw"));
    rootfs = copy_or_null(member(doc, "SizeRootFs"));
  }
  return json{{"writable_layer_bytes", writable},
              {"rootfs_bytes", rootfs},
              {"available_bytes", nullptr},
              {"note", "Layer sizes exclude external volumes. Available filesystem space is not reported."}};
}

Result<json> metric_samples(const json& stats) {
  // Only the first sample is read; later ones are ignored.
  if (!stats.is_array() || stats.empty()) return error("No metric sample returned");
  const json& first = stats.front();
  json sample = {
      {"cpu_percent", first_alias(first, {"cpu_percent", "CPU", "CPUPerc"})},
      {"mem_usage", first_alias(first, {"mem_usage", "MemUsage"})},
      {"net_io", first_alias(first, {"net_io", "NetIO"})},
      {"block_io", first_alias(first, {"block_io", "BlockIO"})},
  };
  // A sample whose aliases are all missing or null, including a non-object first element, means
  // Podman answered in a shape this code cannot read.
  bool any = false;
  for (const auto& [key, value] : sample.items()) any = any || !value.is_null();
  if (!any) return error("Podman metric schema is unsupported");
  return json::array({std::move(sample)});
}

Result<json> nested_inventory(const json& listing) {
  // Each entry is reduced to Id, Names, Image, State and the brick label; other fields, Labels
  // itself among them, are dropped, and missing ones become null.
  if (!listing.is_array()) return error("Invalid nested inventory");
  json entries = json::array();
  for (const json& entry : listing) {
    entries.push_back(json{{"Id", copy_or_null(member(entry, "Id"))},
                           {"Names", copy_or_null(member(entry, "Names"))},
                           {"Image", copy_or_null(member(entry, "Image"))},
                           {"State", copy_or_null(member(entry, "State"))},
                           {"tolven_brick", nested_or_null(entry, "Labels", "org.tolven.brick")}});
  }
  return entries;
}

std::string presentation(const json& children) {
  // A string brick label on any observed child makes the container a tolven_universe; otherwise an
  // observed listing, even an empty one, makes it a nested_universe, and an unavailable listing
  // leaves it a plain container.
  const json* data = member(children, "data");
  if (data && data->is_array())
    for (const json& entry : *data)
      if (const json* brick = member(entry, "tolven_brick"); brick && brick->is_string()) return "tolven_universe";
  const auto status = string_member(children, "status");
  return status == "observed" ? "nested_universe" : "container";
}

// Wraps a part so the report shows whether it was observed, keeping only the error's message as
// the reason.
json observed(const Result<json>& result) {
  if (result.ok()) return json{{"status", "observed"}, {"data", result.value()}};
  return json{{"status", "unavailable"}, {"reason", result.error().message}};
}

}  // namespace zandrel::explorer
