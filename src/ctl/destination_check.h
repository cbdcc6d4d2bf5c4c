#pragma once
// `zandrelctl check-destination UNIVERSE IMAGE`, run on the host a universe
// is to move to, before anything on the source is suspended: whether that
// host's Podman has the image and whether the universe's container name is
// free. The destination daemon checks both again, and more, once the
// handoff has arrived; this only spares a checkpoint that could not land.

#include "common/json.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace zandrel::ctl {

// {"ok", "universe_uuid", "image", "blockers": [sentences]}, or an error.
json check_destination(const std::string& universe_uuid, const std::string& image);

// Prints the check on one line; 0 when nothing blocks, 1 when something
// does, 2 on a wrong command line.
int check_destination_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zandrel::ctl
