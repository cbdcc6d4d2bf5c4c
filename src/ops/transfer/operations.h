#pragma once
// The transfer operations as the API lists them: authorization of a
// checkpoint to one destination, completion from the destination's outcome,
// and retirement of the transferred source container.

#include "journal/operation.h"

namespace zandrel::transfer {

const journal::Operation& authorize_operation();
const journal::Operation& complete_operation();
const journal::Operation& retire_operation();

}  // namespace zandrel::transfer
