// Files through which the test driver and the simulators talk to each other.
//
// Inside a simulated host the control directory sits in the Podman store, so every
// simulator finds it at a fixed path without any environment: the store is bound
// per host, and so is the control directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zandrel::testhost::sim {

inline constexpr const char* kGraphRoot = "/var/lib/containers/storage";
inline constexpr const char* kControlDir = "/var/lib/containers/storage/sim";

// Names inside the control directory.
inline constexpr const char* kHooksFile = "hooks.json";
inline constexpr const char* kHookCountsFile = "hook-counts.json";
inline constexpr const char* kCallLogFile = "calls.jsonl";
inline constexpr const char* kConfigFile = "config.json";
inline constexpr const char* kStateFile = "podman-state.json";
inline constexpr const char* kDaemonPidFile = "daemon.pid";
inline constexpr const char* kSignalsDir = "signals";

// An exclusive flock held for the object's lifetime. Concurrent simulator
// invocations (the daemon, a container monitor, a hook) serialise through it.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Whole-file reads and atomic replacement (temporary file + rename).
std::optional<std::string> read_text(const std::filesystem::path& path);
bool write_text_atomic(const std::filesystem::path& path, const std::string& text);
// Rewrites a file in place, keeping its inode: bind-mounted files must be changed
// this way or the mount would keep showing the old inode.
bool overwrite_in_place(const std::filesystem::path& path, const std::string& text);

// A JSON document from a file; `fallback` when missing or unparsable.
nlohmann::json read_json(const std::filesystem::path& path, nlohmann::json fallback);
bool write_json_atomic(const std::filesystem::path& path, const nlohmann::json& value);

// The simulators' configuration (config.json): one object, members read per call.
nlohmann::json read_config(const std::filesystem::path& control_dir);

}  // namespace zandrel::testhost::sim
