#pragma once
// The destination operations as the API lists them: the destination
// preflight, the restore and the restore abort, with the contract of the
// restore's space bound.

#include "journal/operation.h"

namespace zandrel::restore {

const journal::Operation& destination_preflight_operation();
const journal::Operation& restore_operation();
const journal::Operation& abort_operation();

}  // namespace zandrel::restore
