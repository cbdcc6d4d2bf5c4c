#pragma once
// The daemon's self-description: its operations and the contract of each,
// in its own words, built from the registry. The same in every mode and on
// every host.

#include "common/json.h"

namespace zandrel::ops {

const json& capabilities();
// Its compact text, written once.
const std::string& capabilities_text();

}  // namespace zandrel::ops
