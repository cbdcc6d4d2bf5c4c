/*
 * read_config takes each setting from the environment and falls back to the built-in default when
 * the variable is unset or not valid UTF-8.
 */
#include "api/config.h"

#include "common/text.h"

#include <cstdlib>

namespace zandrel::api {
namespace {
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (!value || utf8_error(value)) return fallback;
  return value;
}
}  // namespace

Config read_config() {
  return Config{env_or("ZANDREL_STATE_DIR", kDefaultStateDir), env_or("ZANDREL_SOCKET", kDefaultSocket)};
}

}  // namespace zandrel::api
