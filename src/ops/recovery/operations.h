#pragma once
// The recovery operations as the API lists them: release, abandon and local
// restore of a source whose migration did not proceed.

#include "journal/operation.h"

namespace zandrel::recovery {

const journal::Operation& release_operation();
const journal::Operation& abandon_operation();
const journal::Operation& restore_local_operation();

}  // namespace zandrel::recovery
