#pragma once
// What the collector decides about one open reservation or one unresolved
// restore claim: its class (if the proofs fit one), every fact observed,
// every reason it may not be collected now, and what an apply would do.

#include "common/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::collector {

inline constexpr const char* kClassNotRestored = "terminal_reservation_all_authorizations_not_restored";  // 1
inline constexpr const char* kClassContainerAbsent = "terminal_reservation_container_absent";             // 2
inline constexpr const char* kClassFailedClaim = "failed_restore_claim";                                  // 3

// Whether member `key` of the object is the boolean true.

// 1, 2 or 3 for a class name; nullopt for any other text.
std::optional<std::uint64_t> class_number(const std::string& class_name);

struct Candidate {
  std::string kind;  // "reservation" or "restore_claim"
  std::string key;   // the universe UUID, or the claim's authorization ID
  std::string universe_uuid;
  std::optional<std::string> class_name;
  json proofs = json::object();
  std::vector<std::string> blockers;
  json proposed_effect = json::object();

  std::optional<std::uint64_t> number() const { return class_name ? class_number(*class_name) : std::nullopt; }
  bool collectable() const { return class_name && blockers.empty(); }
  json view() const;
};

}  // namespace zandrel::collector
