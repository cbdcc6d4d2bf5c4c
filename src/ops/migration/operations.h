#pragma once
// The migration source operations as the API lists them: preflight,
// checkpoint and the status report.

#include "journal/operation.h"

namespace zandrel::migration {

const journal::Operation& preflight_operation();
const journal::Operation& checkpoint_operation();
const journal::Operation& status_operation();

}  // namespace zandrel::migration
