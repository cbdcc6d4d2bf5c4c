#pragma once
// Every operation of the API, in one list: the API routes by it, the journal
// finds the journaled operations in it, and the self-description is built
// from it. Adding an operation is a folder of its own below ops/ and one row
// in registry.cpp.

#include "journal/journal.h"
#include "journal/operation.h"

#include <string_view>
#include <vector>

namespace zandrel::ops {

// In the order the self-description lists them.
const std::vector<const journal::Operation*>& operations();
// nullptr for a name that is not an operation (names compare exactly).
const journal::Operation* find_operation(std::string_view name);
// The journal's view of the list: the journaled operations by name.
const journal::Definition* journaled_definition(std::string_view name);
const journal::Catalog& catalog();
// The contracts that belong to no single operation.
const std::vector<journal::Contract>& contracts();

}  // namespace zandrel::ops
