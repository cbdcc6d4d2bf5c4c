#pragma once
// The packaged checkpoint runtime and the container tools beside it, as the
// daemon checks them: the kit's files against the digests the build expects,
// the versions the tools print, and the kernel they run on.

#include "common/json.h"

#include <string>
#include <vector>

namespace zandrel::host {

struct CommandText {
  bool succeeded = false;
  // Standard output followed by standard error, decoded leniently and
  // trimmed; the start error's text when the program could not start.
  std::string text;
};

// Asks a runtime tool for a fact (its version, its self-check) in the
// environment the checkpoint runtime runs in.
CommandText command_text(const std::string& program, const std::string& argument);

// The runtime facts object: the kit's three files with their digests, the
// shim's version and self-check texts, the runtime PATH, Podman's and
// crun's versions and the kernel release. Every condition that disqualifies
// the runtime is appended to `blockers`; a tool that cannot be run is a
// blocker or an empty fact, never an error.
json runtime_facts(std::vector<std::string>& blockers);

}  // namespace zandrel::host
