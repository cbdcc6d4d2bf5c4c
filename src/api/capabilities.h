#pragma once
// The daemon's self-description: its operations and the contract of each,
// in its own words. The same in every mode and on every host.

#include "common/json.h"

namespace zandrel::api {

const json& capabilities();

}  // namespace zandrel::api
