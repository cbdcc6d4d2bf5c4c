#pragma once
// The collector's operations as the API lists them: the read-only plan and
// the separately authorized apply. They keep their own records. The apply
// hands a failed restore claim to the restore abort it is lent.

#include "journal/operation.h"
#include "ops/collector/effects.h"

namespace zandrel::collector {

const journal::Operation& plan_operation(const RestoreAbort& restore_abort);
const journal::Operation& apply_operation(const RestoreAbort& restore_abort);

}  // namespace zandrel::collector
