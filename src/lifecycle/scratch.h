#pragma once
// The Podman scratch directory: Podman's TMPDIR, set once at start and
// emptied at every start and after operations that leave files behind.

#include "common/result.h"

#include <string>

namespace zandrel::lifecycle {

// Sets the process-wide scratch path (first call only), then empties it.
Status prepare_scratch(const std::string& path);
// Removes and recreates the scratch directory with mode 0700.
Status empty_scratch();
// The scratch path, or "Podman scratch directory not prepared".
Result<std::string> scratch_dir();

}  // namespace zandrel::lifecycle
