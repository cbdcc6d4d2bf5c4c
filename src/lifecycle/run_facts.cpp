/*
 * Reads members of a container inspect document's State object, returning copies so that results
 * outlive the document.
 */
#include "lifecycle/run_facts.h"

namespace zandrel::lifecycle {

json state_copy(const json& doc, const char* key) {
  const json* state = member(doc, "State");
  // A missing State, or a State without the key, gives null.
  const json* value = state ? member(*state, key) : nullptr;
  return value ? *value : json(nullptr);
}

std::string started_at_text(const json& doc) {
  const json value = state_copy(doc, "StartedAt");
  return value.is_string() ? value.get<std::string>() : std::string();
}

json observed_state(const json& doc) { return state_copy(doc, "Status"); }

}  // namespace zandrel::lifecycle
