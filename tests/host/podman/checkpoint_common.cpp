/*
 * Holds helpers shared by checkpoint and restore. runtime_choice resolves a per-run setting from
 * the container's options, then from the control directory's configuration, then from a default.
 * write_configuration_dumps copies a container record into config.dump, spec.dump and an empty
 * network.status in its static directory. StatsReport collects the reference and ID of each
 * success and prints either the references or one JSON document.
 */
#include "podman/checkpoint_common.h"

#include "common/control_files.h"
#include "common/timefmt.h"
#include "podman/commands.h"
#include "podman/runtime.h"

namespace zandrel::testhost::podman {

json runtime_choice(const json& c, const std::string& kind, const std::string& key, const json& fallback) {
  const std::string option = kind + "_" + key;
  // Only the option's presence is tested, so an option set to null still wins over the
  // configuration.
  if (c.contains("options") && c["options"].is_object() && c["options"].contains(option)) return c["options"][option];
  json config = sim::read_config(control_dir()).value(kind, json::object());
  // A kind section that is not an object, or that lacks the key, gives the fallback.
  return config.is_object() && config.contains(key) ? config[key] : fallback;
}

void write_configuration_dumps(const std::string& id) {
  json record;
  {
    // The record is copied out so it outlives this Store, which goes out of scope before any file
    // is written.
    Store store;
    json* c = store.find_container(id);
    // An unknown ID writes no files.
    if (!c) return;
    record = *c;
  }
  // Podman writes its container configuration with Go's encoding/json: every
  // member without omitempty is there, so createNetNS is, false or not.
  ordered_json config;
  config["id"] = id;
  config["name"] = record["name"];
  config["rootfsImageID"] = record["image_id"];
  config["rootfsImageName"] = record["image_name"];
  config["command"] = record["cmd"];
  // Empty or non-object labels leave the member out entirely.
  if (record["labels"].is_object() && !record["labels"].empty()) config["labels"] = record["labels"];
  config["stopSignal"] = record["stop_signal"];
  config["stopTimeout"] = record["stop_timeout"];
  config["createdTime"] = sim::rfc3339_nano(record["created_ns"]);
  config["runtime"] = oci_runtime();
  config["cgroupManager"] = cgroup_manager();
  config["createNetNS"] = false;
  config["staticDir"] = static_dir(id).string();
  ordered_json spec = {{"ociVersion", "1.0.2-dev"},
                       {"process", {{"args", record["cmd"]}, {"cwd", "/"}}},
                       {"hostname", id.substr(0, 12)}};
  sim::overwrite_in_place(static_dir(id) / "config.dump", config.dump());
  sim::overwrite_in_place(static_dir(id) / "spec.dump", spec.dump());
  sim::overwrite_in_place(static_dir(id) / "network.status", "{}");
}

std::string resolved_id(const std::string& ref) {
  Store store;
  json* c = store.find_container(ref);
  return c ? (*c)["id"].get<std::string>() : std::string();
}

void StatsReport::add(const std::string& reference, const std::string& id) { done_.emplace_back(reference, id); }

void StatsReport::print(bool print_stats, int64_t started_ns) const {
  if (!print_stats) {
    // Each success prints its reference, or its ID when the reference is empty.
    for (const auto& [reference, id] : done_) out((reference.empty() ? id : reference) + "\n");
    return;
  }
  const bool dump = kind_ == "checkpoint";
  ordered_json stats;
  // The duration is in microseconds; for example, 2,500,000 ns elapsed gives 2500.
  stats["podman_" + kind_ + "_duration"] = (sim::now_ns() - started_ns) / 1000;
  ordered_json containers = ordered_json::array();
  for (const auto& [reference, id] : done_) {
    ordered_json container;
    container["Id"] = id;
    container["runtime_" + kind_ + "_duration"] = 27008;
    container["criu_statistics"] =
        dump ? ordered_json{{"freezing_time", 371}, {"frozen_time", 9832},   {"memdump_time", 1077},
                            {"memwrite_time", 508}, {"pages_scanned", 2573}, {"pages_written", 265}}
             : ordered_json{{"forking_time", 0}, {"restore_time", 10513}, {"pages_restored", 265}};
    containers.push_back(container);
  }
  // With no successes the member is null, not [].
  stats["container_statistics"] = containers.empty() ? ordered_json(nullptr) : containers;
  out(stats.dump(4) + "\n");
}

int fail_all(const std::vector<std::string>& errors) {
  for (const auto& error : errors) fail(125, error);
  // Every error is printed before the code is chosen; an empty list returns 0.
  return errors.empty() ? 0 : 125;
}

}  // namespace zandrel::testhost::podman
