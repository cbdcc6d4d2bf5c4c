// The container monitor's part of the Podman contract: what conmon looks like
// from /proc, which runtime and cgroup manager Podman reports, and what Podman
// 4.3 makes of a container whose monitor and application were killed (the
// reclaim of a failed restore does exactly that).
#include <signal.h>

#include <chrono>
#include <thread>

#include "common/events.h"
#include "contract/contract_support.h"

namespace zandrel::testhost::contract {
namespace {

class MonitorContract : public PodmanContract {
 protected:
  static std::vector<std::string> proc_entries(int pid, const std::string& file) {
    std::vector<std::string> entries;
    std::stringstream in(sim::read_text("/proc/" + std::to_string(pid) + "/" + file).value_or(""));
    for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
    return entries;
  }
  static bool has_pair(const std::vector<std::string>& argv, const std::string& flag, const std::string& value) {
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == flag && argv[i + 1] == value) return true;
    return false;
  }
  // Ended and reaped: Podman tells a zombie from a gone process, and nothing
  // reports another process's reaping, so this one wait polls.
  static bool gone(int pid) {
    if (!sim::wait_process_exit(pid, std::chrono::seconds(10))) return false;
    for (int i = 0; i < 1000; ++i) {
      if (!fs::exists("/proc/" + std::to_string(pid))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_P(MonitorContract, MonitorCarriesTheContainersIdentity) {
  std::string id = create(name_, "sha256:" + image_, {"/bin/sleep", "1000"});
  ASSERT_EQ(podman({"start", name_}).code, 0);
  int conmon = inspect(id)["State"]["ConmonPid"];
  auto argv = proc_entries(conmon, "cmdline");
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv[0], "/usr/bin/conmon");
  EXPECT_TRUE(has_pair(argv, "-c", id));
  EXPECT_TRUE(has_pair(argv, "-n", name_));
  EXPECT_TRUE(has_pair(argv, "-r", "/usr/bin/runc"));
  EXPECT_EQ(sim::read_text("/proc/" + std::to_string(conmon) + "/comm").value_or(""), "conmon\n");
}

TEST_P(MonitorContract, RuntimeAndCgroupManagerAreThisMachines) {
  std::string id = create(name_, "sha256:" + image_, {"/bin/sleep", "1000"});
  json doc = inspect(id);
  EXPECT_EQ(doc["OCIRuntime"], "runc");
  EXPECT_EQ(doc["HostConfig"]["CgroupManager"], "cgroupfs");
  EXPECT_EQ(podman({"info", "--format", "{{.Host.CgroupManager}}"}).out, "cgroupfs\n");
  EXPECT_EQ(podman({"info", "--format", "{{.Host.OCIRuntime.Name}}"}).out, "runc\n");
}

// Monitor first, then the application, as a reclaim ends them: Podman 4.3
// learns of an exit only from the monitor, so the container stays "running"
// with its old PIDs; rm refuses, a kill finds nothing to signal, a start does
// nothing, a stop leaves it "stopping", and from there rm removes it.
TEST_P(MonitorContract, AContainerWhoseMonitorDiedStaysRunning) {
  std::string id = create(name_, "sha256:" + image_, {"/bin/sleep", "1000"});
  ASSERT_EQ(podman({"start", name_}).code, 0);
  json before = inspect(id)["State"];
  const int conmon = before["ConmonPid"], app = before["Pid"];
  ASSERT_EQ(::kill(conmon, SIGKILL), 0);
  ASSERT_TRUE(gone(conmon));
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  ASSERT_TRUE(gone(app));
  if (!real()) {
    EXPECT_TRUE(host_->wait_scope_gone(id, false, std::chrono::seconds(10))) << "systemd collects emptied scopes";
    EXPECT_TRUE(host_->wait_scope_gone(id, true, std::chrono::seconds(10)));
  }

  json state = inspect(id)["State"];
  EXPECT_EQ(state["Status"], "running");
  EXPECT_EQ(state["Pid"], app);
  EXPECT_EQ(state["ConmonPid"], conmon);
  EXPECT_EQ(ps_entry(name_)["State"], "running");
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string err_end;  // how standard error ends
    std::string status;   // afterwards
  } steps[] = {
      {{"rm", id},
       2,
       "Error: cannot remove container " + id +
           " as it is running - running or paused containers cannot be removed without force: container state "
           "improper\n",
       "running"},
      {{"kill", "--signal", "KILL", id},
       125,
       "level=error msg=\"container not running\"\nError: container state improper: stopped\n",
       "running"},
      {{"start", id}, 0, "", "running"},
      {{"stop", "--time", "2", id}, 0, "", "stopping"},
      {{"start", id},
       125,
       "Error: unable to start container \"" + id + "\": container " + id +
           " must be in Created or Stopped state to be started: container state improper\n",
       "stopping"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args[0]);
    auto r = podman(s.args);
    EXPECT_EQ(r.code, s.code) << r.err;
    EXPECT_TRUE(r.err.size() >= s.err_end.size() &&
                r.err.compare(r.err.size() - s.err_end.size(), s.err_end.size(), s.err_end) == 0)
        << r.err;
    EXPECT_EQ(inspect(id)["State"]["Status"], s.status);
  }
  auto rm = podman({"rm", id});
  EXPECT_EQ(rm.code, 0) << rm.err;
  EXPECT_TRUE(ps_entry(name_).is_null());
}

INSTANTIATE_TEST_SUITE_P(Both, MonitorContract, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "RealPodman" : "Simulator"); });

}  // namespace
}  // namespace zandrel::testhost::contract
