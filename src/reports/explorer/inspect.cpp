/*
 * Assembles the container details report for one container_path. After container_path validates
 * the chain, host::nested_query inspects the target at the depth of its parents, and the result
 * must carry exactly the requested ID. The configuration and sized-storage parts follow. Metrics
 * and the nested listing are requested only from a running container, so a stopped one is only
 * inspected. The presentation is derived from the children part, so that part must be set first,
 * and the report is labelled with where and when it was observed.
 */
#include "common/clock.h"
#include "host/commands.h"
#include "host/podman_reports.h"
#include "reports/explorer/explorer.h"

namespace zandrel::explorer {
namespace {
constexpr const char* kTolvenBasis = "Observed org.tolven.brick labels in nested inventory; not a certification";
constexpr const char* kNestedBasis = "Observed default rootful nested Podman availability";
constexpr const char* kScope =
    "Default rootful Podman store inside each running parent; rootless stores are not enumerated";
constexpr const char* kNotRunningMetrics = "Container is not running; live metrics are not sampled";
constexpr const char* kStoppedChildren =
    "Container is stopped. Nested Podman cannot be queried without starting it; no start was requested.";

json unavailable(const char* reason) { return json{{"status", "unavailable"}, {"reason", reason}}; }

// Only a boolean true under State.Running counts; a missing or non-boolean flag is treated as
// stopped, so no stats or nested listing is requested.
bool running(const json& doc) {
  const json* state = member(doc, "State");
  const json* flag = state ? member(*state, "Running") : nullptr;
  return flag && flag->is_boolean() && flag->get<bool>();
}
}  // namespace

Result<json> inspect(const json& request) {
  ZANDREL_ASSIGN(const std::vector<std::string> path, container_path(request));
  // container_path returns one to four IDs, so parents is 0 to 3 and cannot wrap.
  const std::size_t parents = path.size() - 1;
  const std::string& target = path.back();

  ZANDREL_ASSIGN(json docs, host::nested_query(path, parents, host::podman_args::container_inspect({target})));
  if (!docs.is_array() || docs.empty()) return error("Container not found");
  const json doc = docs.front();
  const auto id = string_member(doc, "Id");
  // A missing Id, or one that differs from the full requested ID, refuses the whole report rather
  // than describing another container.
  if (!id || *id != target) return error("Observed container identity mismatch");

  json report = json::object();
  report["configuration"] = configuration(doc);
  // storage takes the Result itself, so a failed sized inspection only leaves the sizes null.
  report["storage"] = storage(host::nested_query(path, parents, host::podman_args::container_inspect_sized(target)));

  if (running(doc)) {
    auto stats = host::nested_query(path, parents, host::podman_args::stats(target));
    report["metrics"] = observed(stats ? metric_samples(*stats) : Result<json>(stats.error()));
    // The nested listing runs inside the target itself.
    auto listing = host::nested_query(path, path.size(), host::podman_args::ps_all());
    report["children"] = observed(listing ? nested_inventory(*listing) : Result<json>(listing.error()));
  } else {
    report["metrics"] = unavailable(kNotRunningMetrics);
    report["children"] = unavailable(kStoppedChildren);
  }

  // Reads the children part just written; a failed listing still leaves an unavailable entry here,
  // which classifies as "container".
  const std::string shown_as = presentation(report["children"]);
  report["presentation"] = shown_as;
  report["observation_source"] = parents == 0 ? "Host Podman" : "Podman inside the parent container; not host-attested";
  report["classification_basis"] = shown_as == "tolven_universe" ? kTolvenBasis : kNestedBasis;
  report["container_path"] = path;
  report["id"] = target;
  const json* name = member(doc, "Name");
  report["name"] = name ? *name : json(nullptr);
  const json* state = member(doc, "State");
  report["state"] = state && member(*state, "Status") ? *member(*state, "Status") : json(nullptr);
  report["scope"] = kScope;
  report["observed_at"] = now();
  return report;
}

}  // namespace zandrel::explorer
