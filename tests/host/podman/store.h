// The Podman simulator's store: containers and images of one simulated host, kept
// as one JSON document in the control directory and changed under a lock.
//
// Container record members: id, name, created_ns, image_id, image_name, cmd,
// labels, status, pid, conmon_pid, started_ns, finished_ns, exit_code, error,
// stop_signal, stop_timeout, tty, checkpointed, checkpointed_ns, restored,
// restored_ns, size_rw, options (simulator choices for this container).
// Image record members: id, names, labels, created_ns, parent_id, size, cmd, digest.
// Timestamps are nanoseconds since the epoch; 0 is Podman's zero time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/control_files.h"

namespace zandrel::testhost::podman {

using nlohmann::json;

std::filesystem::path control_dir();
std::filesystem::path static_dir(const std::string& container_id);

// A Podman run inside a container (`exec ... podman`) sees that container's own
// store; the outer store is the default.
void use_nested_store(const std::string& parent_container_id);
// The store this process works on, and a switch to another one: a container's
// monitor records the exit in the store its container belongs to.
std::filesystem::path store_dir();
void use_store_dir(const std::filesystem::path& dir);

class Store {
 public:
  // Locks and loads. Keep the object only as long as the lock must be held.
  Store();
  bool save();

  json& containers() { return data_["containers"]; }
  json& images() { return data_["images"]; }

  // Podman's lookup order: a full ID, then an exact name, then a unique ID
  // prefix. Null when nothing matches or the prefix is ambiguous.
  json* find_container(const std::string& ref);
  // Podman's error text for a reference find_container did not resolve.
  std::string lookup_error(const std::string& ref);
  bool ambiguous(const std::string& ref);
  json* find_named(const std::string& name);
  // By name (normalised: "localhost/" and ":latest" added when missing), by
  // "sha256:"-prefixed or bare ID, or by unique ID prefix.
  json* find_image(const std::string& ref);
  bool remove_container(const std::string& id);
  bool remove_image(const std::string& id);
  int containers_using(const std::string& image_id);

 private:
  sim::FileLock lock_;
  json data_;
};

// "localhost/x:latest" for "x"; references with a domain or tag are kept.
std::string normalise_image_name(const std::string& ref);
// A reference Podman can parse as a name[:tag] (the tag must not start with '.' or '-').
bool valid_reference(const std::string& ref);

json new_container_record();

}  // namespace zandrel::testhost::podman
