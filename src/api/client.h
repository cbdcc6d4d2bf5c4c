#pragma once
// The client side of the API socket: one request line out, the reply in.

#include "common/result.h"

#include <string>

namespace zandrel::api {

// Connects to `socket_path`, sends `line` followed by a line feed, and reads
// the reply until the daemon closes the connection. An error when the
// daemon cannot be reached.
Result<std::string> round_trip(const std::string& socket_path, const std::string& line);

}  // namespace zandrel::api
