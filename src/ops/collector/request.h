#pragma once
// The fields a collector request carries besides its operation ID: its
// bounds, a plan's scope and an apply's targets.

#include "common/json.h"
#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::collector {

struct Limits {
  std::uint64_t max_candidates = 20;
  std::uint64_t max_effects = 1;
  std::uint64_t max_runtime_reclaims = 0;

  json view() const;
};

// One candidate an apply may act on.
struct Target {
  std::string class_name;
  std::string universe_uuid;
  std::string authorization_id;  // class 3 only

  bool is_claim() const;
  // The candidate key: the authorization ID of a claim, else the universe.
  const std::string& key() const;
  std::uint64_t number() const;
  json view() const;
};

// max_candidates, max_effects, max_runtime_reclaims in that order.
Result<Limits> parse_limits(const json& request);
// nullopt: the whole host.
Result<std::optional<std::vector<std::string>>> parse_scope(const json& request, const Limits& limits);
Result<std::vector<Target>> parse_targets(const json& request, const Limits& limits);

}  // namespace zandrel::collector
