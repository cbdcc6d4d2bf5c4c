/*
 * Holds the unit records as a single JSON object in units.json in the control directory. A Units
 * object keeps units.lock for as long as it lives, loads the file when it is built, changes only
 * its in-memory copy through find, set and erase, and writes the file back atomically only when
 * save is called. Stop-job request and answer files sit beside it under jobs/.
 */
#include "tools/units.h"

namespace zandrel::testhost::tools {

namespace fs = std::filesystem;

std::string unit_cgroup(const std::string& unit) { return "system.slice/" + unit; }

Units::Units() : lock_(fs::path(sim::kControlDir) / "units.lock") {
  data_ = sim::read_json(fs::path(sim::kControlDir) / "units.json", nlohmann::json::object());
  // Content that is not a JSON object starts out as an empty object, so find, set and erase still
  // work.
  if (!data_.is_object()) data_ = nlohmann::json::object();
}

bool Units::save() { return sim::write_json_atomic(fs::path(sim::kControlDir) / "units.json", data_); }

nlohmann::json* Units::find(const std::string& unit) {
  auto it = data_.find(unit);
  // The pointer points into data_ and is usable only while this Units, and so its lock, is alive.
  return it == data_.end() ? nullptr : &*it;
}

void Units::set(const std::string& unit, const nlohmann::json& record) { data_[unit] = record; }
void Units::erase(const std::string& unit) { data_.erase(unit); }

fs::path jobs_dir() { return fs::path(sim::kControlDir) / "jobs"; }
fs::path job_request(const std::string& unit) { return jobs_dir() / (unit + ".stop"); }
fs::path job_done(const std::string& unit) { return jobs_dir() / (unit + ".done"); }

}  // namespace zandrel::testhost::tools
