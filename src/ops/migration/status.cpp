/*
 * Builds the status report of one universe from the stored reservation, a single container
 * inspection, and the authorization, claim, history and tombstone views. When a reservation
 * exists, the report also gets its artifacts plus release and recovery judgements. watch_view adds
 * an observer's digest of unresolved restore claims, open transfer authorizations and the graph
 * root's free space. Each view is placed under its own key.
 */
#include "ops/migration/status.h"

#include "common/clock.h"
#include "common/text.h"
#include "containment/runtime_processes.h"
#include "host/commands.h"
#include "host/container_state.h"
#include "host/df.h"
#include "host/paths.h"
#include "store/artifacts.h"
#include "store/authorization.h"
#include "store/claim.h"
#include "store/collection.h"
#include "universe/source_recovery.h"

namespace zandrel::migration {
namespace {

constexpr const char* kWatchNote =
    "read-only facts for an observer. A count of runtime processes is authoritative only when it comes from cgroup "
    "residency (source cgroup_residency, authorizes_reclaim true); a cmdline_fallback count is a hint about a "
    "container whose cgroups are already gone, and an unknown is not a zero.";

bool in(const std::string& state, std::initializer_list<const char*> states) {
  for (const char* s : states)
    if (state == s) return true;
  return false;
}

// A missing or non-string member becomes empty text, which equals no state name, so the filters
// below skip such entries.
std::string text_of(const json& object, const char* key) { return string_member(object, key).value_or(""); }

// Walks down to the key under detail.prevention and gives null at the first missing level, so a
// claim without prevention detail reports nulls.
json prevention_member(const json& claim, const char* key) {
  const json* detail = member(claim, "detail");
  const json* prevention = detail ? member(*detail, "prevention") : nullptr;
  return prevention ? member_or_null(*prevention, key) : json(nullptr);
}

// With no recorded container_id, no cgroup can be located, so the answer is known false with a
// reason rather than a zero count. A created_at that is not an integer is passed on as 0.
json claim_processes(const json& claim) {
  const auto container = string_member(claim, "container_id");
  const json created = member_or_null(claim, "created_at");
  if (!container)
    return json{{"observed_at", now()},
                {"known", false},
                {"reason",
                 "this claim recorded no container, so no cgroup can be read for it; a container may still exist under "
                 "the universe name"}};
  return containment::runtime_processes(*container, created.is_number_integer() ? created.get<std::int64_t>() : 0);
}

json graph_root_view(const host::Podman& podman, const json& required) {
  const std::uint64_t observed_at = now();
  // observed_at is taken once, before both probes, so it dates the whole view whether or not the
  // root is found.
  auto root = podman.graph_root(host::kPodmanListBound);
  if (!root)
    return json{{"observed_at", observed_at}, {"known", false}, {"reason", "Podman did not report its graph root"}};
  json view{{"observed_at", observed_at},
            {"path", *root},
            {"is_the_qualified_default_store", *root == host::kPodmanGraphRoot},
            {"required_bytes_for_unresolved_attempts", required}};
  auto available = host::available_bytes(*root);
  // Once the root is known, known reflects only whether its free space could be measured, and
  // reason then carries the measurement's error.
  view["known"] = available.ok();
  if (available)
    view["available_bytes"] = *available;
  else
    view["reason"] = available.error().message;
  return view;
}

// The facts a release rests on, as an operator checks them by hand.
json preconditions(const universe::Lookup& inspection, const store::Reservation& held, std::size_t issued) {
  // A Lookup that holds JSON null counts as absent, just as an empty one does.
  const bool present = inspection && !inspection->is_null();
  const json checkpointed = present ? host::state_copy(*inspection, "Checkpointed") : json(nullptr);
  // Each flag is false when the container is absent, so an absent source never reads as stopped.
  // Only a JSON boolean true counts as checkpointed, not text such as "true".
  return json{{"source_container_present", present},
              {"same_reserved_container", present && string_member(*inspection, "Id") == held.container_id},
              {"source_not_running", present && !host::process_active(*inspection)},
              {"source_checkpointed", checkpointed.is_boolean() && checkpointed.get<bool>()},
              {"transfer_authorizations_issued_for_reservation", issued}};
}

json release_summary(const json& recovery, const json& observed) {
  const json* release = member(recovery, "release");
  // Copies permitted, reason and blockers from recovery.release, each null when that object or key
  // is missing.
  auto copied = [&](const char* key) { return release ? member_or_null(*release, key) : json(nullptr); };
  return json{{"permitted", copied("permitted")},
              {"reason", copied("reason")},
              {"blockers", copied("blockers")},
              {"operation_available", true},
              {"preconditions_observed", observed}};
}

}  // namespace

json watch_view(const host::Podman& podman, const std::optional<store::Reservation>& reservation, const json& claims,
                const json& authorizations) {
  json watch = json::object();
  watch["observed_at"] = now();
  // blocks_generic_operations is false only once the reservation is released or collected;
  // awaiting_decision is also false for transferred and abandoned.
  if (reservation)
    watch["reservation"] =
        json{{"state", reservation->state},
             {"since", reservation->updated_at},
             {"created_at", reservation->created_at},
             {"blocks_generic_operations", !in(reservation->state, {"released", "collected"})},
             {"awaiting_decision", !in(reservation->state, {"transferred", "abandoned", "collected", "released"})}};
  else
    watch["reservation"] = nullptr;
  json unresolved = json::array();
  json required = json::array();
  for (const json& claim : claims) {
    // Only claims still restoring or failed in restore count as unresolved.
    if (!in(text_of(claim, "state"), {"restoring", "restore_failed"})) continue;
    json entry{{"authorization_id", member_or_null(claim, "authorization_id")},
               {"state", member_or_null(claim, "state")},
               {"since", member_or_null(claim, "updated_at")},
               {"claimed_at", member_or_null(claim, "created_at")},
               {"container_id", member_or_null(claim, "container_id")},
               {"runtime_processes", claim_processes(claim)},
               {"allowance_bytes", prevention_member(claim, "allowance_bytes")},
               {"prevention_stopped_the_attempt", prevention_member(claim, "stopped")}};
    // Each unresolved claim adds its allowance to required in the same order, nulls included, so
    // the graph root view can show what these attempts may still need.
    required.push_back(entry["allowance_bytes"]);
    unresolved.push_back(std::move(entry));
  }
  json open = json::array();
  // Only authorizations in the issued state are listed as open.
  for (const json& a : authorizations)
    if (text_of(a, "state") == store::kAuthorizationIssued)
      open.push_back(json{{"authorization_id", member_or_null(a, "authorization_id")},
                          {"state", member_or_null(a, "state")},
                          {"since", member_or_null(a, "updated_at")},
                          {"destination_host_uuid", member_or_null(a, "destination_host_uuid")}});
  watch["unresolved_restore_claims"] = std::move(unresolved);
  watch["open_transfer_authorizations"] = std::move(open);
  // This is probed after the claim loop because that loop fills required.
  watch["graph_root"] = graph_root_view(podman, required);
  watch["note"] = kWatchNote;
  return watch;
}

Result<json> status(const journal::Context& ctx, const json& request) {
  // A missing, non-string or empty universe_uuid gets one shared error; the format is checked only
  // after.
  const json* given = member(request, "universe_uuid");
  if (!given || !given->is_string() || given->get_ref<const std::string&>().empty())
    return error("Missing universe_uuid");
  const std::string universe = given->get<std::string>();
  if (!is_uuid_text(universe)) return error("Invalid universe UUID");

  ZANDREL_ASSIGN(auto held, store::reservation(ctx.db, universe));
  // One inspection serves both the current view and the recovery judgement.
  ZANDREL_ASSIGN(universe::Lookup doc, ctx.podman.inspect(host::container_name(universe)));
  const json current = host::observation(universe, doc);
  ZANDREL_ASSIGN(json authorizations, store::authorizations_view(ctx.db, universe));
  ZANDREL_ASSIGN(json claims, store::claims_view(ctx.db, universe));
  ZANDREL_ASSIGN(json history, store::history_view(ctx.db, universe));
  ZANDREL_ASSIGN(auto tombstone, store::tombstone(ctx.db, universe));
  json report{{"universe_uuid", universe},
              {"reservation", held ? held->view() : json(nullptr)},
              {"current", current},
              {"transfer_authorizations", authorizations},
              {"restore_claims", claims},
              {"reservation_history", history},
              {"tombstone", tombstone ? *tombstone : json(nullptr)}};
  // Without a reservation there is no operation to match, so artifacts, release and recovery are
  // left out of the report rather than set to null.
  if (!held) {
    report["watch"] = watch_view(ctx.podman, held, claims, authorizations);
    ZANDREL_ASSIGN(report["collection_history"], store::collection_history(ctx.db, universe));
    return report;
  }
  std::size_t issued = 0;
  // Counts every authorization tied to this reservation's operation, whatever its state, unlike
  // the watch view's open list, which keeps issued ones only.
  for (const json& a : authorizations)
    if (text_of(a, "checkpoint_operation_id") == held->operation_id) ++issued;
  ZANDREL_ASSIGN(json artifacts, universe::artifacts_of(ctx.layout, *held));
  // preconditions and recovery_availability read the same doc and count, so the release summary
  // and the recovery judgement rest on one observation.
  const json observed = preconditions(doc, *held, issued);
  ZANDREL_ASSIGN(json recovery,
                 universe::recovery_availability(ctx.db, ctx.podman, universe, *held, doc, issued, artifacts));
  report["artifacts"] = artifacts;
  // This must come before recovery is moved into the report, since release_summary reads it.
  report["release"] = release_summary(recovery, observed);
  report["recovery"] = std::move(recovery);
  report["watch"] = watch_view(ctx.podman, held, claims, authorizations);
  ZANDREL_ASSIGN(report["collection_history"], store::collection_history(ctx.db, universe));
  return report;
}

}  // namespace zandrel::migration
