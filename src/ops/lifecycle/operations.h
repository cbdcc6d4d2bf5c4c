#pragma once
// The lifecycle operations as the API lists them: create, delete, clone,
// start and stop of a universe, each journaled.

#include "journal/operation.h"

namespace zandrel::lifecycle {

const journal::Operation& create_operation();
const journal::Operation& delete_operation();
const journal::Operation& clone_operation();
const journal::Operation& start_operation();
const journal::Operation& stop_operation();

}  // namespace zandrel::lifecycle
