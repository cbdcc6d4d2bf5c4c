/*
 * Builds the read-only plan and the fresh re-checks an apply makes before each effect. plan reads
 * the host uuid, the Podman container list, the reservations and the unresolved restore claims,
 * splits its candidate budget between open reservations and claims, inspects only containers the
 * list shows, and classifies each examined item into a candidate view with counts. planned finds a
 * target in a stored plan record and requires the same class and collectable; fresh repeats
 * inspection and classification now and returns the candidate only when the class still matches
 * and no blocker remains. Each refusal carries a json detail naming the candidate.
 */
#include "ops/collector/plan.h"

#include "host/commands.h"
#include "host/podman.h"
#include "ops/collector/classify.h"
#include "ops/collector/rows.h"
#include "store/host_uuid.h"
#include "store/reservation.h"

#include <algorithm>
#include <set>

namespace zandrel::collector {
namespace {

// The keys given, in the SELECT's column order, to each claim row in unresolved_claims.
const std::vector<std::string> kUnresolvedColumns{"authorization_id", "operation_id", "universe_uuid", "state",
                                                  "container_id",     "created_at",   "updated_at",    "detail"};

// No scope admits every universe; a present but empty scope admits none.
bool in_scope(const std::optional<std::vector<std::string>>& scope, const std::string& universe_uuid) {
  return !scope || std::find(scope->begin(), scope->end(), universe_uuid) != scope->end();
}

// Only string entries of a Names array count; list entries without such an array are skipped.
bool listed_by_name(const json& containers, const std::string& name) {
  for (const json& entry : containers) {
    const json* names = member(entry, "Names");
    if (!names || !names->is_array()) continue;
    for (const json& n : *names)
      if (n.is_string() && n.get_ref<const std::string&>() == name) return true;
  }
  return false;
}

// One Podman call for every examined name. An answer that is not a list of
// documents says nothing about which containers exist, so it is never read
// as "none of them": the names are then inspected one at a time.
Result<json> inspect_all(const host::Podman& podman, const std::vector<std::string>& names) {
  json inspections = json::array();
  if (names.empty()) return inspections;
  auto answer = podman.call(host::kPodmanListBound, host::podman_args::container_inspect(names));
  if (answer) {
    // A reply that is not JSON at all is returned as an error; only valid JSON that is not an
    // array, or a failed call, falls back to one inspection per name.
    ZANDREL_ASSIGN(json parsed, parse_json(*answer));
    if (parsed.is_array()) return parsed;
  }
  // An error from any single inspection stops the fallback; a null or absent document is left out,
  // so the result holds only containers that exist.
  for (const std::string& name : names) {
    ZANDREL_ASSIGN(std::optional<json> doc, podman.inspect(name));
    if (doc && !doc->is_null()) inspections.push_back(std::move(*doc));
  }
  return inspections;
}

// Dereferences the result, so it is only called after checking it succeeded; a nullopt and a JSON
// null document both mean the container is absent.
std::optional<json> present(const Result<std::optional<json>>& doc) {
  if (!*doc || (**doc).is_null()) return std::nullopt;
  return **doc;
}

}  // namespace

// The first document whose Name, or any string in Names, equals name wins; anything that is not an
// array yields nullopt.
std::optional<json> named(const json& inspections, const std::string& name) {
  if (!inspections.is_array()) return std::nullopt;
  for (const json& doc : inspections) {
    if (text_member(doc, "Name") == name) return doc;
    const json* names = member(doc, "Names");
    if (names && names->is_array())
      for (const json& n : *names)
        if (n.is_string() && n.get_ref<const std::string&>() == name) return doc;
  }
  return std::nullopt;
}

// Only restoring and restore_failed claims, oldest first with ties broken by authorization_id, so
// plan's examined prefix is the same on every run over the same rows.
Result<std::vector<json>> unresolved_claims(const db::Connection& db) {
  ZANDREL_ASSIGN(std::vector<json> claims,
                 row_objects(db,
                             "SELECT authorization_id,operation_id,universe_uuid,state,container_id,created_at,"
                             "updated_at,detail FROM migration_restore_claims WHERE state IN "
                             "('restoring','restore_failed') ORDER BY created_at, authorization_id",
                             "", kUnresolvedColumns));
  for (json& claim : claims) {
    // detail is copied before being cleared; a string that parses becomes JSON, while an
    // unparseable or non-string detail stays null.
    const json detail = claim["detail"];
    claim["detail"] = nullptr;
    if (detail.is_string())
      if (auto parsed = parse_json(detail.get_ref<const std::string&>())) claim["detail"] = std::move(*parsed);
  }
  return claims;
}

// Filters the unresolved list, so a claim that has since become verified or closed is reported as
// absent.
Result<std::optional<json>> one_claim(const db::Connection& db, const std::string& authorization_id) {
  ZANDREL_ASSIGN(std::vector<json> claims, unresolved_claims(db));
  for (json& claim : claims)
    if (text_member(claim, "authorization_id") == authorization_id) return std::optional<json>(std::move(claim));
  return std::optional<json>();
}

// Unlike fresh, an inspection error does not fail: the Quiet carries either the document (nullopt
// when absent) or the error's message.
Quiet observe_quietly(const host::Podman& podman, const std::string& name) {
  auto doc = podman.inspect(name);
  if (!doc) return Quiet{std::nullopt, doc.error().message};
  return Quiet{present(doc), std::nullopt};
}

Result<json> plan(const journal::Context& ctx, std::uint64_t max_candidates,
                  const std::optional<std::vector<std::string>>& scope) {
  ZANDREL_ASSIGN(std::string host_uuid, store::host_uuid(ctx.db));
  ZANDREL_ASSIGN(json containers, ctx.podman.containers());
  ZANDREL_ASSIGN(auto all, store::reservations(ctx.db));

  // Settled reservations are only counted with their state and never classified or inspected.
  std::vector<std::pair<std::string, store::Reservation>> open;
  json settled = json::array();
  for (auto& [universe_uuid, r] : all) {
    if (!in_scope(scope, universe_uuid)) continue;
    if (open_reservation_state(r.state))
      open.emplace_back(universe_uuid, std::move(r));
    else
      settled.push_back(json{{"universe_uuid", universe_uuid}, {"state", r.state}});
  }
  ZANDREL_ASSIGN(std::vector<json> claims, unresolved_claims(ctx.db));
  // Out-of-scope claims are dropped before counting, so c counts only claims in scope.
  std::erase_if(claims, [&](const json& c) { return !in_scope(scope, text_member(c, "universe_uuid")); });

  // Reservations are first promised up to half of m, rounded up; claims take the rest and
  // reservations take what claims leave. With m=10: r=8, c=8 gives 5 and 5; r=2, c=20 gives 2
  // reservations and 8 claims; r=20, c=1 gives 9 reservations and 1 claim.
  const std::uint64_t m = max_candidates, r = open.size(), c = claims.size();
  const std::uint64_t claims_examined = std::min(c, m - std::min(r, (m + 1) / 2));
  const std::uint64_t reservations_examined = std::min(r, m - claims_examined);
  const bool truncated = reservations_examined < r || claims_examined < c;

  // A set, so a universe that is both reserved and claimed is inspected once.
  std::set<std::string> names;
  for (std::uint64_t i = 0; i < reservations_examined; ++i) names.insert(host::container_name(open[i].first));
  for (std::uint64_t i = 0; i < claims_examined; ++i)
    names.insert(host::container_name(text_member(claims[i], "universe_uuid")));
  // A name absent from the container list is not inspected, and named later finds nothing for it.
  std::vector<std::string> observed;
  for (const std::string& name : names)
    if (listed_by_name(containers, name)) observed.push_back(name);
  ZANDREL_ASSIGN(json inspections, inspect_all(ctx.podman, observed));

  json candidates = json::array();
  std::uint64_t collectable = 0;
  json by_class = json::object();
  // Counts per class only collectable candidates, reading their class_name; every candidate,
  // blocked or not, is added to the list.
  auto add = [&](const Candidate& candidate) {
    if (candidate.collectable()) {
      ++collectable;
      by_class[*candidate.class_name] = by_class.value(*candidate.class_name, 0) + 1;
    }
    candidates.push_back(candidate.view());
  };
  // Reservations are classified before claims, fixing the order of candidates in the plan record.
  for (std::uint64_t i = 0; i < reservations_examined; ++i) {
    const auto& [universe_uuid, reservation] = open[i];
    ZANDREL_ASSIGN(Candidate candidate, classify_reservation(ctx.db, ctx.layout, universe_uuid, reservation,
                                                             named(inspections, host::container_name(universe_uuid)),
                                                             containers, host_uuid));
    add(candidate);
  }
  for (std::uint64_t i = 0; i < claims_examined; ++i) {
    const json& claim = claims[i];
    ZANDREL_ASSIGN(
        Candidate candidate,
        classify_claim(ctx.db, claim, named(inspections, host::container_name(text_member(claim, "universe_uuid")))));
    add(candidate);
  }

  // Every examined item was added, so examined is reservations_examined plus claims_examined, and
  // blocked is what is left after the collectable ones.
  const std::uint64_t examined = candidates.size();
  return json{
      {"host_uuid", host_uuid},
      {"scope", scope ? json{{"universe_uuids", *scope}}
                      : json{{"universes",
                              "every reservation and unresolved restore claim on this host, up to the "
                              "bound"}}},
      {"limits",
       {{"max_candidates", m},
        {"reservations_open", r},
        {"reservations_examined", reservations_examined},
        {"unresolved_restore_claims", c},
        {"restore_claims_examined", claims_examined},
        {"truncated", truncated},
        {"note",
         "a settled reservation (released, abandoned, transferred, collected) is a finished record, not a decision "
         "owed to someone: it is counted, never examined. Only the number of candidates is bounded: the counts of "
         "settled rows, and the size of one candidate's proofs, are not"}}},
      {"settled_reservations", {{"count", settled.size()}, {"states", settled}}},
      {"candidates", std::move(candidates)},
      {"counts",
       {{"examined", examined},
        {"collectable", collectable},
        {"blocked", examined - collectable},
        {"collectable_by_class", by_class}}},
      {"effects",
       "none: a plan makes no Podman mutation, sends no signal, deletes nothing, changes no reservation, claim, "
       "authorization or artifact, and writes only its own immutable run record"}};
}

// Refusals come in order: the target's key was not examined, its planned class is not the same
// string (a null class also fails), or its planned collectable is not exactly true.
Result<json> planned(const json& plan_record, const Target& target) {
  const std::string& key = target.key();
  const json* candidates = member(plan_record, "candidates");
  const json* found = nullptr;
  if (candidates && candidates->is_array())
    for (const json& c : *candidates)
      if (text_member(c, "key") == key) {
        found = &c;
        break;
      }
  if (!found)
    return failure("The plan did not examine " + key + "; nothing was collected", json{{"candidate", target.view()}});
  const json planned_class = member_or_null(*found, "class");
  if (!(planned_class.is_string() && planned_class.get_ref<const std::string&>() == target.class_name))
    return failure("The plan classified " + key + " as " + dump_compact(planned_class) + ", not as " +
                       target.class_name + "; nothing was collected",
                   json{{"candidate", target.view()}, {"planned", *found}});
  if (member_or_null(*found, "collectable") != true)
    return failure("The plan found " + key + " blocked; nothing was collected",
                   json{{"candidate", target.view()}, {"planned_blockers", member_or_null(*found, "blockers")}});
  return *found;
}

Result<Candidate> fresh(const journal::Context& ctx, const Target& target, const std::string& host_uuid) {
  ZANDREL_ASSIGN(std::optional<json> doc, ctx.podman.inspect(host::container_name(target.universe_uuid)));
  // A null inspection document is treated as no container, as in present.
  const std::optional<json> inspection = doc && !doc->is_null() ? doc : std::nullopt;
  std::optional<Candidate> candidate;
  if (target.is_claim()) {
    ZANDREL_ASSIGN(std::optional<json> claim, one_claim(ctx.db, target.authorization_id));
    // one_claim sees only restoring and restore_failed claims, so a claim resolved since the plan
    // is refused here.
    if (!claim)
      return failure("No unresolved restore claim " + target.authorization_id +
                         " is recorded on this host; a verified or closed claim is never collected",
                     json{{"candidate", target.view()}});
    // The inspection above used the target's universe, so a claim naming another universe would
    // pair it with the wrong container.
    if (text_member(*claim, "universe_uuid") != target.universe_uuid)
      return failure("The restore claim names another universe", json{{"candidate", target.view()}, {"claim", *claim}});
    ZANDREL_ASSIGN(candidate, classify_claim(ctx.db, *claim, inspection));
  } else {
    ZANDREL_ASSIGN(auto reservation, store::reservation(ctx.db, target.universe_uuid));
    if (!reservation)
      return failure("Universe " + target.universe_uuid + " has no migration reservation on this host",
                     json{{"candidate", target.view()}});
    // Only the reservation path lists containers again; a claim is classified from its row and the
    // inspection alone.
    ZANDREL_ASSIGN(json containers, ctx.podman.containers());
    ZANDREL_ASSIGN(candidate, classify_reservation(ctx.db, ctx.layout, target.universe_uuid, *reservation, inspection,
                                                   containers, host_uuid));
  }
  const std::string& key = target.key();
  json blockers = candidate->blockers;
  // Three outcomes: same class with no blockers returns the candidate; same class with blockers
  // fails with them joined, so blockers x and y read "x; y"; a different class, or none, fails
  // with class_now.
  if (candidate->class_name == target.class_name) {
    if (candidate->blockers.empty()) return std::move(*candidate);
    std::string joined;
    for (const std::string& b : candidate->blockers) joined += (joined.empty() ? "" : "; ") + b;
    return failure("The proofs repeated immediately before the effect no longer hold for " + key + ": " + joined,
                   json{{"candidate", target.view()}, {"blockers", blockers}, {"proofs", candidate->proofs}});
  }
  // The class now is rendered as Some("name"), or None when classification gives no class.
  const std::string now_text = candidate->class_name ? "Some(\"" + *candidate->class_name + "\")" : std::string("None");
  return failure("The fresh proofs classify " + key + " as " + now_text + ", not as " + target.class_name +
                     "; nothing was collected",
                 json{{"candidate", target.view()},
                      {"class_now", candidate->class_name ? json(*candidate->class_name) : json(nullptr)},
                      {"blockers", blockers},
                      {"proofs", candidate->proofs}});
}

}  // namespace zandrel::collector
