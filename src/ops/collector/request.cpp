/*
 * Parses the JSON body of a collector request into its bounds, an optional plan scope and an
 * apply's list of targets. Each parser stops at the first bad field and returns an error that
 * names the field. Both parse_scope and parse_targets cap their list size at
 * limits.max_candidates, so parse_limits has to run before them. A Target's is_claim result
 * decides which identifier serves as its key and whether view includes authorization_id.
 */
#include "ops/collector/request.h"

#include "journal/request_fields.h"
#include "ops/collector/candidate.h"

namespace zandrel::collector {
namespace {

// An absent or null field yields the fallback, and any other value must pass bounded_integer
// within 0..bound. For example, an absent max_effects gives 1, while 11 gives "max_effects must be
// an integer from 0 to 10".
Result<std::uint64_t> limit(const json& request, const char* field, std::uint64_t bound, std::uint64_t fallback) {
  const json* value = member(request, field);
  if (!value || value->is_null()) return fallback;
  if (auto n = journal::bounded_integer(value, bound)) return *n;
  return error(std::string(field) + " must be an integer from 0 to " + std::to_string(bound));
}

// Empty text is reported as missing before the UUID check runs, so the two cases get different
// messages.
Result<std::string> uuid_member(const json& element, const char* field) {
  const std::string value = text_member(element, field);
  if (value.empty()) return error(std::string("Missing ") + field);
  if (!journal::is_uuid(value)) return error(std::string(field) + " must be a UUID");
  return value;
}

}  // namespace

json Limits::view() const {
  return json{
      {"max_candidates", max_candidates}, {"max_effects", max_effects}, {"max_runtime_reclaims", max_runtime_reclaims}};
}

bool Target::is_claim() const { return class_name == kClassFailedClaim; }
const std::string& Target::key() const { return is_claim() ? authorization_id : universe_uuid; }
// A class name that class_number does not know yields 0 here rather than an error.
std::uint64_t Target::number() const { return class_number(class_name).value_or(0); }

json Target::view() const {
  json v{{"class", class_name}, {"universe_uuid", universe_uuid}};
  if (is_claim()) v["authorization_id"] = authorization_id;
  return v;
}

Result<Limits> parse_limits(const json& request) {
  Limits limits;
  // The fallbacks 20, 1 and 0 equal the member initializers of Limits, so an empty request parses
  // to a default Limits.
  ZANDREL_ASSIGN(limits.max_candidates, limit(request, "max_candidates", 100, 20));
  ZANDREL_ASSIGN(limits.max_effects, limit(request, "max_effects", 10, 1));
  ZANDREL_ASSIGN(limits.max_runtime_reclaims, limit(request, "max_runtime_reclaims", 5, 0));
  return limits;
}

Result<std::optional<std::vector<std::string>>> parse_scope(const json& request, const Limits& limits) {
  const json* value = member(request, "universe_uuids");
  // An absent field means the whole host. A present field must hold at least one entry, so an
  // empty array is an error rather than a scope of nothing.
  if (!value) return std::optional<std::vector<std::string>>();
  if (!value->is_array()) return error("universe_uuids must be an array of universe UUIDs");
  // With max_candidates 20, a list of 21 UUIDs fails, and so does an empty list.
  if (value->empty() || value->size() > limits.max_candidates)
    return error("universe_uuids must name from 1 to max_candidates (" + std::to_string(limits.max_candidates) +
                 ") universes");
  std::vector<std::string> scope;
  for (const json& entry : *value) {
    // A single non-string or non-UUID entry rejects the whole scope.
    if (!entry.is_string() || !journal::is_uuid(entry.get_ref<const std::string&>()))
      return error("universe_uuids must be UUIDs");
    scope.push_back(entry.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(scope));
}

Result<std::vector<Target>> parse_targets(const json& request, const Limits& limits) {
  const json* value = member(request, "candidates");
  if (!value || !value->is_array()) return error("candidates must be an array naming what this apply may collect");
  if (value->empty()) return error("candidates must name at least one candidate");
  if (value->size() > limits.max_candidates)
    return error(std::to_string(value->size()) + " candidates exceed the max_candidates bound of " +
                 std::to_string(limits.max_candidates) + " for this run");
  std::vector<Target> targets;
  for (const json& element : *value) {
    Target t;
    t.class_name = text_member(element, "class");
    if (t.class_name.empty()) return error("Missing class");
    // The class is checked before any UUID, so an unknown class is reported even when the UUIDs
    // are also bad.
    if (!class_number(t.class_name)) return error(t.class_name + " is not a collection class of this version");
    ZANDREL_ASSIGN(t.universe_uuid, uuid_member(element, "universe_uuid"));
    // Only a claim must carry an authorization_id. For other classes the field is never read and
    // stays empty.
    if (t.is_claim()) {
      ZANDREL_ASSIGN(t.authorization_id, uuid_member(element, "authorization_id"));
    }
    targets.push_back(std::move(t));
  }
  return targets;
}

}  // namespace zandrel::collector
