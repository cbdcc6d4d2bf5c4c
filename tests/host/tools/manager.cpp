// The host's systemd stand-in, run as the namespace's anchor process. Like
// systemd it learns from cgroup.events (through inotify) when a scope has
// emptied and collects it then, whoever ended its processes; and it runs the
// stop jobs systemctl files: SIGTERM (and SIGCONT) to every process of the
// unit, then after the stop timeout SIGKILL, which leaves the unit failed.
// The stop timeout is systemd's default 90 s unless config.json sets
// "unit_stop_timeout_ms".
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "common/cgroups.h"
#include "common/control_files.h"
#include "tools/units.h"

namespace zandrel::testhost::tools {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kDefaultStopTimeoutMs = 90'000;
constexpr uint32_t kDirectoryChanges = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_CLOSE_WRITE;

bool is_unit(const std::string& cgroup) { return cgroup.rfind("system.slice/", 0) == 0; }
std::string unit_of(const std::string& cgroup) { return cgroup.substr(std::string("system.slice/").size()); }

class Manager {
 public:
  Manager() : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    std::error_code ec;
    fs::create_directories(sim::registrations_dir(), ec);
    fs::create_directories(jobs_dir(), ec);
  }

  [[noreturn]] void run() {
    for (;;) {
      watch();
      collect_empty_scopes();
      start_new_jobs();
      advance_jobs();
      pollfd p{inotify_, POLLIN, 0};
      if (::poll(&p, 1, next_deadline_ms()) > 0) drain();
    }
  }

 private:
  struct Job {
    Clock::time_point deadline;
    bool killed = false;
  };

  // Watches the registrations, the job requests and the events of every
  // registered cgroup; a watch that exists already is kept.
  void watch() {
    ::inotify_add_watch(inotify_, sim::registrations_dir().c_str(), kDirectoryChanges);
    ::inotify_add_watch(inotify_, jobs_dir().c_str(), kDirectoryChanges);
    for (const auto& cgroup : sim::registered_scopes())
      ::inotify_add_watch(inotify_, (sim::real_cgroup(cgroup) / "cgroup.events").c_str(), IN_MODIFY);
  }

  void drain() {
    alignas(inotify_event) char buffer[8192];
    while (::read(inotify_, buffer, sizeof buffer) > 0) {
    }
  }

  // A scope whose last process ended goes away; a unit with it, unless a stop
  // job owns it.
  void collect_empty_scopes() {
    sim::ScopeLock lock;
    for (const auto& cgroup : sim::registered_scopes()) {
      if (fs::exists(sim::real_cgroup(cgroup)) && sim::cgroup_populated(cgroup)) continue;
      if (is_unit(cgroup)) {
        if (jobs_.count(unit_of(cgroup))) continue;
        Units units;
        units.erase(unit_of(cgroup));
        units.save();
      }
      sim::remove_cgroup(cgroup);
      sim::unregister_scope(cgroup);
    }
  }

  void start_new_jobs() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(jobs_dir(), ec)) {
      const std::string name = entry.path().filename().string();
      const std::string suffix = ".stop";
      if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      std::string unit = name.substr(0, name.size() - suffix.size());
      if (jobs_.count(unit)) continue;
      {
        Units units;
        nlohmann::json* record = units.find(unit);
        if (!record || (*record)["state"] != "active") {
          finish(unit);
          continue;
        }
        (*record)["state"] = "deactivating";
        units.save();
      }
      for (pid_t pid : sim::cgroup_members(unit_cgroup(unit))) {
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT);
      }
      jobs_[unit] = Job{Clock::now() + std::chrono::milliseconds(stop_timeout_ms())};
    }
  }

  void advance_jobs() {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      const std::string& unit = it->first;
      Job& job = it->second;
      if (!job.killed && Clock::now() >= job.deadline) {
        sim::kill_cgroup(unit_cgroup(unit));
        job.killed = true;
      }
      if (sim::cgroup_populated(unit_cgroup(unit))) {
        ++it;
        continue;
      }
      {
        sim::ScopeLock lock;
        Units units;
        nlohmann::json* record = units.find(unit);
        bool lingers = job.killed && record && !record->value("collect", false);
        if (lingers)
          (*record)["state"] = "failed";
        else
          units.erase(unit);
        units.save();
        sim::remove_cgroup(unit_cgroup(unit));
        sim::unregister_scope(unit_cgroup(unit));
      }
      finish(unit);
      it = jobs_.erase(it);
    }
  }

  void finish(const std::string& unit) {
    sim::overwrite_in_place(job_done(unit), "done\n");
    std::error_code ec;
    fs::remove(job_request(unit), ec);
  }

  int next_deadline_ms() const {
    int wait = -1;
    for (const auto& [unit, job] : jobs_) {
      if (job.killed) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(job.deadline - Clock::now()).count();
      int ms = left < 0 ? 0 : static_cast<int>(left) + 1;
      if (wait < 0 || ms < wait) wait = ms;
    }
    return wait;
  }

  static long stop_timeout_ms() {
    return sim::read_config(sim::kControlDir).value("unit_stop_timeout_ms", kDefaultStopTimeoutMs);
  }

  int inotify_;
  std::map<std::string, Job> jobs_;
};

}  // namespace

void run_manager() {
  if (!sim::cgroups_available())
    for (;;) ::pause();
  Manager().run();
}

}  // namespace zandrel::testhost::tools
