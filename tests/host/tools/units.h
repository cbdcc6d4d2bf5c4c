// What the systemd stand-in knows about transient scope units, shared by
// systemd-run, systemctl and the manager: units.json in the control directory,
// changed under its lock.
//
// A unit is "active" from systemd-run until its cgroup empties, when the
// manager collects it; "deactivating" while a stop job runs; "failed" when the
// stop had to end it with SIGKILL. A failed unit lingers (and its name cannot
// be started again) unless it was started with --collect. A unit that is not
// recorded is not loaded: systemctl show answers "inactive" for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/control_files.h"

namespace zandrel::testhost::tools {

// The cgroup of a transient scope unit: "system.slice/<unit>".
std::string unit_cgroup(const std::string& unit);

class Units {
 public:
  Units();  // locks and loads
  bool save();
  // {"state", "collect"}, or null when not loaded.
  nlohmann::json* find(const std::string& unit);
  void set(const std::string& unit, const nlohmann::json& record);
  void erase(const std::string& unit);

 private:
  sim::FileLock lock_;
  nlohmann::json data_;
};

// Stop jobs: systemctl files a request and waits for the manager's answer.
std::filesystem::path jobs_dir();
std::filesystem::path job_request(const std::string& unit);
std::filesystem::path job_done(const std::string& unit);

// The systemd stand-in itself: collects emptied scopes and runs stop jobs.
// Runs as the host's anchor process for the host's whole life.
[[noreturn]] void run_manager();

}  // namespace zandrel::testhost::tools
