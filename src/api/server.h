#pragma once
// The socket server: start-up, then one connection after another.

#include "api/config.h"
#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

#include <functional>
#include <string>

namespace zandrel::api {

// Longest request line, without its line feed.
inline constexpr std::size_t kMaxRequestBytes = 4096;

inline constexpr const char* kRequestTimeout = "Request timeout";
inline constexpr const char* kIncompleteRequest = "Incomplete request";
inline constexpr const char* kRequestTooLarge = "Request too large";
inline constexpr const char* kInvalidJson = "Invalid JSON";

// The reply line (without its line feed) to one connection: reads the
// request line from `fd` (nothing after its line feed is consumed), then
// answers a framing or syntax fault itself or asks `dispatch`.
std::string serve_connection(int fd, const std::function<std::string(const json&)>& dispatch);

// Opens the state, binds the socket, writes the ready line and serves until
// a fatal error, which is returned (the daemon then exits with status 1).
Error run(const Config& config);

}  // namespace zandrel::api
