/*
 * Copies a Podman log into the migration state only after several checks. Inspect's StaticDir and
 * the named State entry must agree on one file, which must lie under the store prefix with no ..
 * component. Any failed check, read or write gives false.
 */
#include "store/podman_log.h"

#include "common/text.h"
#include "host/paths.h"
#include "store/private_files.h"

namespace zandrel::store {
namespace {

// A prefix check alone would let "<store>/../../etc/shadow" through.
bool has_parent_component(std::string_view path) {
  // start <= size also visits the empty segment after a trailing slash. Each segment is compared
  // whole, so a name such as a..b passes.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool copy_podman_log(const json& inspect, std::string_view state_key, std::string_view file_name,
                     const std::string& target) {
  auto static_dir = string_member(inspect, "StaticDir");
  if (!static_dir) return false;
  const std::string path = *static_dir + "/" + std::string(file_name);
  const json* state = member(inspect, "State");
  auto reported = state ? string_member(*state, state_key) : std::nullopt;
  if (!reported || *reported != path) return false;
  if (!starts_with(path, host::kPodmanStorePrefix) || has_parent_component(path)) return false;
  auto bytes = read_bounded_nofollow(path);
  return bytes && write_private(target, *bytes).ok();
}

}  // namespace zandrel::store
