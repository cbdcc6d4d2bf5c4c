/*
 * Keeps the simulated host's containers and images as one JSON state file in the current store
 * directory. A Store takes the store lock on construction and loads the document. Its lookups and
 * removals change that loaded copy in place, and nothing reaches disk until save rewrites the
 * whole file. ContainerLock locks a per-container file under the same directory, except in control
 * mode. The free functions normalise and check image references and build new records and
 * per-container options.
 */
#include "podman/store.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace zandrel::testhost::podman {

std::filesystem::path control_dir() { return sim::kControlDir; }

std::filesystem::path static_dir(const std::string& container_id) {
  return std::filesystem::path(sim::kGraphRoot) / "overlay-containers" / container_id / "userdata";
}

// Empty until use_store_dir or use_nested_store sets it; store_dir then falls back to the control
// directory.
static std::filesystem::path g_store_dir;

std::filesystem::path store_dir() { return g_store_dir.empty() ? control_dir() : g_store_dir; }

void use_store_dir(const std::filesystem::path& dir) { g_store_dir = dir; }

void use_nested_store(const std::string& parent_container_id) {
  g_store_dir = control_dir() / "nested" / parent_container_id;
  std::filesystem::create_directories(g_store_dir);
}

static bool g_control_mode = false;

void use_control_mode() { g_control_mode = true; }

ContainerLock::ContainerLock(const std::string& id) {
  // In control mode, or for an empty ID, lock_ stays empty and no lock file is touched.
  if (g_control_mode || id.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(store_dir() / "locks", ignored);
  lock_.emplace(store_dir() / "locks" / (id + ".lock"));
}

void sync_each_container() {
  std::vector<std::string> ids;
  {
    // The IDs are gathered in an inner scope, so the store lock is released before any container
    // lock is taken. This keeps container locks ahead of the store's.
    Store store;
    for (const auto& c : store.containers()) ids.push_back(c["id"]);
  }
  // Each lock is released at the end of its iteration, so only one container is locked at a time.
  for (const auto& id : ids) ContainerLock lock(id);
}

// The store lock is taken before the state file is read. A non-object document is replaced by an
// empty one, and missing lists are added, so containers() and images() always find arrays.
Store::Store() : lock_(store_dir() / "podman.lock") {
  data_ = sim::read_json(store_dir() / sim::kStateFile, json::object());
  if (!data_.is_object()) data_ = json::object();
  if (!data_.contains("containers")) data_["containers"] = json::array();
  if (!data_.contains("images")) data_["images"] = json::array();
}

bool Store::save() { return sim::write_json_atomic(store_dir() / sim::kStateFile, data_); }

// Only lowercase hex counts, and the empty string does not, so an empty reference never matches
// every ID as a prefix.
static bool is_hex(const std::string& s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

json* Store::find_named(const std::string& name) {
  for (auto& c : containers())
    if (c["name"] == name) return &c;
  return nullptr;
}

// A container whose name is another's full ID is reached by its own ID only.
json* Store::find_container(const std::string& ref) {
  for (auto& c : containers())
    if (c["id"] == ref) return &c;
  if (json* named = find_named(ref)) return named;
  if (!is_hex(ref)) return nullptr;
  json* found = nullptr;
  // With IDs "abc123" and "abd456", "abc" returns the first and "ab" returns null once a second
  // match appears.
  for (auto& c : containers()) {
    if (c["id"].get<std::string>().rfind(ref, 0) == 0) {
      if (found) return nullptr;  // ambiguous
      found = &c;
    }
  }
  return found;
}

// A hex reference that did not resolve but still prefixes some ID must prefix at least two, since
// a single match would have resolved.
bool Store::ambiguous(const std::string& ref) {
  if (!is_hex(ref) || find_container(ref)) return false;
  for (auto& c : containers())
    if (c["id"].get<std::string>().rfind(ref, 0) == 0) return true;
  return false;
}

std::string Store::lookup_error(const std::string& ref) {
  if (ambiguous(ref)) return "more than one result for container ID " + ref + ": container already exists";
  return "no container with name or ID \"" + ref + "\" found: no such container";
}

json* Store::find_image(const std::string& ref) {
  std::string name = normalise_image_name(ref);
  for (auto& i : images())
    for (const auto& n : i["names"])
      if (n == name || n == ref) return &i;
  // Strips the 7-character "sha256:", so "sha256:ab" searches for the ID prefix "ab"; an ambiguous
  // prefix again gives null.
  std::string id = ref.rfind("sha256:", 0) == 0 ? ref.substr(7) : ref;
  if (!is_hex(id)) return nullptr;
  json* found = nullptr;
  for (auto& i : images()) {
    if (i["id"].get<std::string>().rfind(id, 0) == 0) {
      if (found) return nullptr;
      found = &i;
    }
  }
  return found;
}

bool Store::remove_container(const std::string& id) {
  auto& list = containers();
  // Only the first record with this ID is erased, and the loop returns at once because erase
  // invalidates the iterator.
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)["id"] == id) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

bool Store::remove_image(const std::string& id) {
  auto& list = images();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)["id"] == id) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

int Store::containers_using(const std::string& image_id) {
  int n = 0;
  for (const auto& c : containers())
    if (c["image_id"] == image_id) ++n;
  return n;
}

// A first component counts as a domain only if it holds '.' or ':' or is "localhost". So
// "library/x:1" becomes "localhost/library/x:1", and "host:5000/x" gains ":latest" because the tag
// colon is looked for after the last slash.
std::string normalise_image_name(const std::string& ref) {
  std::string name = ref;
  size_t slash = name.find('/');
  std::string first = slash == std::string::npos ? "" : name.substr(0, slash);
  bool has_domain = slash != std::string::npos && (first.find('.') != std::string::npos ||
                                                   first.find(':') != std::string::npos || first == "localhost");
  if (!has_domain) name = "localhost/" + name;
  size_t last_slash = name.rfind('/');
  if (name.find(':', last_slash) == std::string::npos && name.find('@') == std::string::npos) name += ":latest";
  return name;
}

// The tag colon is the first after the last slash. The part before it takes only lowercase
// letters, digits and ".-_/:", so "Foo" and "x:" both fail.
bool valid_reference(const std::string& ref) {
  if (ref.empty()) return false;
  size_t last_slash = ref.rfind('/');
  size_t colon = ref.find(':', last_slash == std::string::npos ? 0 : last_slash);
  std::string repo = colon == std::string::npos ? ref : ref.substr(0, colon);
  if (repo.empty()) return false;
  for (unsigned char c : repo)
    if (!(std::islower(c) || std::isdigit(c) || c == '.' || c == '_' || c == '-' || c == '/' || c == ':')) return false;
  if (colon == std::string::npos) return true;
  std::string tag = ref.substr(colon + 1);
  if (tag.empty() || tag.size() > 128 || tag[0] == '.' || tag[0] == '-') return false;
  for (unsigned char c : tag)
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

// Per-name settings replace whole top-level keys: defaults {a:1,b:2} with containers.web {b:3}
// give web {a:1,b:3}.
json options_for(const std::string& name) {
  json config = sim::read_config(control_dir());
  json options = config.value("container_defaults", json::object());
  json per_name = config.value("containers", json::object());
  if (per_name.contains(name))
    for (auto& [k, v] : per_name[name].items()) options[k] = v;
  return options;
}

// Status starts as "created", with every PID, start tick and timestamp at 0.
json new_container_record() {
  return json{{"id", ""},
              {"name", ""},
              {"created_ns", 0},
              {"image_id", ""},
              {"image_name", ""},
              {"cmd", json::array()},
              {"labels", json::object()},
              {"status", "created"},
              {"pid", 0},
              {"pid_start", 0},
              {"conmon_pid", 0},
              {"conmon_start", 0},
              {"started_ns", 0},
              {"finished_ns", 0},
              {"exit_code", 0},
              {"error", ""},
              {"stop_signal", 15},
              {"stop_timeout", 10},
              {"tty", false},
              {"checkpointed", false},
              {"checkpointed_ns", 0},
              {"checkpoint_log", false},
              {"restored", false},
              {"restored_ns", 0},
              {"restore_log", false},
              {"size_rw", 0},
              {"options", json::object()}};
}

}  // namespace zandrel::testhost::podman
