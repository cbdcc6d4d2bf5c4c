#pragma once
// The collector's operations as the API lists them: the read-only plan and
// the separately authorized apply. They keep their own records.

#include "journal/operation.h"

namespace zandrel::collector {

const journal::Operation& plan_operation();
const journal::Operation& apply_operation();

}  // namespace zandrel::collector
