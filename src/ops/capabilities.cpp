/*
 * Builds the self-description once from the registry: the version, the scope, the names of listed
 * operations split into stable and experimental, and the contract texts split the same way. Both
 * the document and its compact text are cached in function-local statics, so every later call
 * returns the same objects.
 */
#include "ops/capabilities.h"

#include "ops/registry.h"

namespace zandrel::ops {
namespace {

constexpr const char* kVersion = "0.1.0~observer2";
constexpr const char* kScope =
    "local rootful Podman; network-disabled universes created or cloned by this host's Zandrel journal; one request "
    "at a time";

json describe() {
  json d = json::object();
  d["version"] = kVersion;
  d["scope"] = kScope;
  json stable = json::array(), experimental = json::array();
  json contracts = json::object(), experimental_contracts = json::object();
  // Unlisted operations are skipped, so neither their names nor their contracts appear. A listed
  // operation with an empty contract contributes only its name.
  for (const journal::Operation* op : operations()) {
    if (op->listing == journal::Listing::unlisted) continue;
    const bool is_experimental = op->listing == journal::Listing::experimental;
    (is_experimental ? experimental : stable).push_back(op->name);
    if (!op->contract.empty()) (is_experimental ? experimental_contracts : contracts)[op->name] = op->contract;
  }
  // Standalone contracts are added after the per-operation ones. A standalone contract whose key
  // equals an operation name replaces that operation's text.
  for (const journal::Contract& c : ops::contracts())
    (c.experimental ? experimental_contracts : contracts)[c.key] = c.text;
  d["operations"] = std::move(stable);
  d["experimental_operations"] = std::move(experimental);
  d["contracts"] = std::move(contracts);
  d["experimental_contracts"] = std::move(experimental_contracts);
  return d;
}

}  // namespace

const json& capabilities() {
  static const json document = describe();
  return document;
}

const std::string& capabilities_text() {
  static const std::string text = dump_compact(capabilities());
  return text;
}

}  // namespace zandrel::ops
