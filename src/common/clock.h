#pragma once

#include <cstdint>

namespace zandrel {

// Whole seconds since the Unix epoch; every stored or reported timestamp.
std::uint64_t now();

}  // namespace zandrel
