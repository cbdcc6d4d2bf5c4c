#pragma once
// The daemon's configuration: environment variables only, read once.

#include <string>

namespace zandrel::api {

inline constexpr const char* kDefaultStateDir = "/var/lib/zandrel";
inline constexpr const char* kDefaultSocket = "/run/zandrel/api.sock";

struct Config {
  std::string state_dir;
  std::string socket_path;
};

// ZANDREL_STATE_DIR and ZANDREL_SOCKET; an unset or non-UTF-8 value gives
// the default, any other value (an empty one too) is used verbatim.
Config read_config();

}  // namespace zandrel::api
