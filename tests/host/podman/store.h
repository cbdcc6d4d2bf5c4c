// The Podman simulator's store: containers and images of one simulated host, kept
// as one JSON document in the control directory and changed under a lock.
//
// Locks are Podman's: the store's own (Podman's database) is held only while a
// command reads or writes records; a container's lock is held by whatever
// Podman holds it for (a checkpoint or restore for its whole run, a start, and
// briefly every command that syncs the container: inspect, ps, kill, rm). So
// a hanging restore blocks what it would block in Podman and nothing else.
// A container lock is always taken before the store's.
//
// Container record members: id, name, created_ns, image_id, image_name, cmd,
// labels, status, pid, pid_start, conmon_pid, conmon_start, started_ns,
// finished_ns, exit_code, error, stop_signal, stop_timeout, tty, checkpointed,
// checkpointed_ns, checkpoint_log, restored, restored_ns, restore_log,
// size_rw, options (simulator choices for this container). pid_start and
// conmon_start are the processes' start ticks, so a reused PID is not taken
// for the container's process.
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

// Commands reached through "--sim-control" change the world the way a hook
// or the test asks, without Podman's container locks.
void use_control_mode();

class ContainerLock {
 public:
  explicit ContainerLock(const std::string& id);
  ContainerLock(const ContainerLock&) = delete;
  ContainerLock& operator=(const ContainerLock&) = delete;

 private:
  std::optional<sim::FileLock> lock_;
};

// Takes and releases the lock of every container in turn, as Podman's ps
// syncs each container under its lock.
void sync_each_container();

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

// The simulator's options for a container created (or restored) under
// `name`: config.json's "container_defaults" with its "containers".<name> over them.
json options_for(const std::string& name);

}  // namespace zandrel::testhost::podman
