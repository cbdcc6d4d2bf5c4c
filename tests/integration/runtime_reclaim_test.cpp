// The runtime-process report and the reclaim against real processes in real
// cgroup2 scopes on the simulated host: the survivors of a failed restore
// ended through pidfds until both scopes are gone; a process that started
// before the claim, and a PID taken over by another process, never
// signalled; nothing signalled when the scopes are absent or unreadable.
// runtime_reclaim_driver makes the calls inside the host's namespaces.
#include "common/clock.h"
#include "common/events.h"
#include "common/json.h"
#include "common/proc_util.h"
#include "common/process.h"
#include "fixture/host.h"
#include "host/procfs.h"
#include "shared_names.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

namespace zandrel::integration::runtime_reclaim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testhost::Host;
namespace sim = testhost::sim;

constexpr const char* kRuntimePath = "/opt/zandrel-vzcriu-kit/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kFailedClosed =
    "one or more pidfd opens, identity rechecks, or pidfd signal attempts failed closed";
constexpr const char* kNothingAuthorized =
    "no cgroup of the claimed container existed, so nothing could be proven to belong to this attempt and nothing "
    "was signalled";

std::string without_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::vector<pid_t> pids_in(const fs::path& cgroup) {
  std::ifstream in(cgroup / "cgroup.procs");
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// A process that exists and is not a zombie.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

// The view of `pid` in a report's processes, or null.
json view_of(const json& report, pid_t pid) {
  for (const json& view : report.value("processes", json::array()))
    if (view["pid"] == pid) return view;
  return nullptr;
}

// A process of this test that waits until it is ended, named `name` in its
// command line: /bin/sh -c "read line" <name>.
std::unique_ptr<Child> waiting_process(const std::string& name = "waiting") {
  Command command("/bin/sh", {"-c", "read line", name});
  command.stdin_mode = Stdin::pipe;
  auto child = spawn(command);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  return child ? std::make_unique<Child>(std::move(*child)) : nullptr;
}

// The first clone3 argument block (the kernel takes any size it knows).
struct CloneArgs {
  std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size, cgroup;
};
constexpr std::uint64_t kCloneIntoCgroup = 0x200000000ULL;

// A child of this test with exactly PID `pid` (root may choose it), in the
// cgroup open as `cgroup_fd`; it waits until it is ended. -1 with errno set
// when the PID is taken or the kernel refuses.
pid_t process_with_pid(pid_t pid, int cgroup_fd) {
  pid_t wanted[1] = {pid};
  CloneArgs args{};
  args.flags = kCloneIntoCgroup;
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(wanted);
  args.set_tid_size = 1;
  args.cgroup = static_cast<std::uint64_t>(cgroup_fd);
  const long made = ::syscall(SYS_clone3, &args, sizeof args);
  if (made == 0) {
    for (;;) ::pause();
  }
  return static_cast<pid_t>(made);
}

class RuntimeReclaim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
    host_ = std::make_unique<Host>(testhost::HostOptions::named("reclaim"));
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    image_ = host_->import_image("localhost/universe-base:1");
    ASSERT_EQ(image_.size(), 64u);
  }

  Host& host() { return *host_; }

  // Changes the simulated world as Podman would, without the call log or hooks.
  Host::Run world(const std::vector<std::string>& podman_args) {
    std::vector<std::string> argv{"/usr/bin/env", std::string("PATH=") + kRuntimePath, "/usr/bin/podman",
                                  "--sim-control"};
    argv.insert(argv.end(), podman_args.begin(), podman_args.end());
    return host().run_in_host(argv);
  }
  // A running container whose application has three processes; its ID.
  std::string run_container(const std::string& name) {
    host().sim().set_container_options(name, {{"process_image", "musl"}, {"processes", 3}});
    auto created = world({"create", "--pull=never", "--network=none", "--name", name, "sha256:" + image_});
    EXPECT_EQ(created.code, 0) << created.err;
    auto started = world({"start", name});
    EXPECT_EQ(started.code, 0) << started.err;
    return without_newlines(created.out);
  }
  // Puts a process of the test in the sub-cgroup `sub` of a container's
  // scope, published in the view the daemon reads.
  void move_into(const std::string& name, const std::string& id, bool monitor, const std::string& sub, pid_t pid) {
    ASSERT_TRUE(host().make_sub_cgroup(name, monitor, sub, {}));
    const fs::path procs = host().container_cgroup(id, monitor) / sub / "cgroup.procs";
    std::ofstream out(procs);
    out << pid << std::flush;
    ASSERT_TRUE(out.good()) << "cannot move " << pid << " into " << procs;
  }

  json drive(const json& request) {
    auto run = host().run_in_host({RUNTIME_RECLAIM_DRIVER_PATH}, request.dump());
    EXPECT_EQ(run.code, 0) << run.err;
    auto line = json::parse(run.out, nullptr, false);
    EXPECT_TRUE(line.is_object() && !line.contains("error")) << run.out << run.err;
    return line.is_object() ? line : json::object();
  }
  json report(const std::string& id, std::int64_t claim) {
    return drive({{"call", "report"}, {"container_id", id}, {"claim_created_at", claim}});
  }
  json reclaim(const std::string& id, std::int64_t claim) {
    return drive({{"call", "reclaim"}, {"container_id", id}, {"claim_created_at", claim}});
  }
  json signal(const json& view, const std::string& id, std::int64_t claim) {
    return drive({{"call", "signal"}, {"container_id", id}, {"claim_created_at", claim}, {"view", view}});
  }

  std::unique_ptr<Host> host_;
  std::string image_;
};

std::int64_t now_seconds() { return static_cast<std::int64_t>(now()); }

// What a record says whatever its outcome: the transport, and never a PID.
void expect_pidfd_only(const json& record) {
  EXPECT_EQ(record["signal_transport"], "pidfd_send_signal");
  EXPECT_EQ(record["numeric_pid_fallback"], false);
}

TEST_F(RuntimeReclaim, EndsEverySurvivorOfAFailedRestoreThroughPidfdsAndSeesBothCgroupsGo) {
  const std::string name = "zandrel-" + std::string(kUniverse);
  const std::string archive = (host().state_dir() / "checkpoint.tar.zst").string();
  const std::string source = run_container(name);
  ASSERT_EQ(world({"container", "checkpoint", "--export=" + archive, "--keep", source}).code, 0);
  ASSERT_EQ(world({"rm", source}).code, 0);

  // The restore fails and leaves its container's processes running, unknown
  // to Podman: the application's three and the monitor.
  host().sim().set_container_options(name, {{"process_image", "musl"}, {"processes", 3}});
  host().sim().set_config("restore", {{"variant", "fail_leaving_processes"}});
  const std::int64_t claim = now_seconds();
  auto restore = world({"container", "restore", "--import=" + archive, "--name", name});
  ASSERT_EQ(restore.code, 125) << restore.err;
  const auto record = host().sim().container(name);
  ASSERT_TRUE(record);
  const std::string id = (*record)["id"];
  const std::vector<pid_t> app = pids_in(host().container_cgroup(id));
  const std::vector<pid_t> monitor = pids_in(host().container_cgroup(id, true));
  ASSERT_EQ(app.size(), 3u);
  ASSERT_EQ(monitor.size(), 1u);

  // A helper the monitor's scope holds in a sub-cgroup of its own, and a PID
  // the container's cgroup.procs still lists although its process has just
  // ended (as when it ends between the read and the pidfd).
  auto helper = waiting_process();
  ASSERT_TRUE(helper);
  move_into(name, id, true, "helper", helper->pid());
  auto ended = spawn(Command("/bin/true"));
  ASSERT_TRUE(ended);
  const pid_t gone = ended->pid();
  ASSERT_TRUE(ended->wait());
  ASSERT_TRUE(host().set_procs_fault(name, false, Host::ProcsFault::kExtraLine, std::to_string(gone)));
  std::vector<std::pair<pid_t, unsigned long long>> processes;
  for (pid_t pid : app) processes.emplace_back(pid, sim::process_start_ticks(pid).value_or(0));
  processes.emplace_back(monitor[0], sim::process_start_ticks(monitor[0]).value_or(0));

  const json proof = reclaim(id, claim);

  const json& before = proof["before"];
  EXPECT_EQ(before["known"], true);
  EXPECT_EQ(before["authorizes_reclaim"], true);
  EXPECT_EQ(before["source"], "cgroup_residency");
  json listed = json::array();
  for (pid_t pid : app) listed.push_back(pid);
  listed.push_back(gone);
  EXPECT_EQ(before["cgroups"], json::parse(R"([
      {"role": "container", "path": "/sys/fs/cgroup/machine.slice/libpod-)" +
                                           id + R"(.scope", "exists": true,
       "member_pids": )" + listed.dump() + R"(},
      {"role": "conmon", "path": "/sys/fs/cgroup/machine.slice/libpod-conmon-)" +
                                           id + R"(.scope", "exists": true,
       "member_pids": [)" + std::to_string(monitor[0]) +
                                           "," + std::to_string(helper->pid()) + "]}]"));
  ASSERT_EQ(before["count"], 6);
  const json conmon = view_of(before, monitor[0]);
  EXPECT_EQ(conmon["comm"], "conmon");
  EXPECT_EQ(conmon["program"], "/usr/bin/conmon");
  EXPECT_EQ(conmon["cgroup"], "/machine.slice/libpod-conmon-" + id + ".scope");
  EXPECT_EQ(conmon["started_at_or_after_claim"], true);
  EXPECT_EQ(view_of(before, helper->pid())["cgroup"], "/machine.slice/libpod-conmon-" + id + ".scope/helper");
  EXPECT_EQ(view_of(before, gone),
            json::parse(R"({"pid": )" + std::to_string(gone) + R"(, "comm": null,
      "program": null, "cgroup": null, "cgroup_procs_file": "/sys/fs/cgroup/machine.slice/libpod-)" +
                        id + R"(.scope", "start_epoch": null, "started_at_or_after_claim": null})"));

  // One record per view, in the report's order; every living process
  // signalled through its pidfd after its identity was read again.
  ASSERT_EQ(proof["signalled"].size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const json& record = proof["signalled"][i];
    SCOPED_TRACE(record.dump());
    EXPECT_EQ(record["pid"], before["processes"][i]["pid"]);
    expect_pidfd_only(record);
    if (record["pid"] == gone) {
      EXPECT_EQ(record["decision"], "skipped");
      EXPECT_EQ(record["signal_outcome"], "already_gone");
      EXPECT_EQ(record["result"], "the process was already gone before pidfd_open");
      EXPECT_EQ(record["pidfd_opened"], false);
      continue;
    }
    EXPECT_EQ(record["pidfd_opened"], true);
    EXPECT_EQ(record["member_of_claimed_cgroup"], true);
    EXPECT_EQ(record["started_at_or_after_claim"], true);
    EXPECT_EQ(record["signal_attempted"], true);
    EXPECT_EQ(record["decision"], "sigkill");
    // The monitor ends the rest of its application with the first process,
    // so one may have exited before its own signal arrived.
    EXPECT_TRUE(record["signal_outcome"] == "delivered" || record["signal_outcome"] == "already_gone");
  }
  EXPECT_EQ(proof["signal_candidates"], 6);
  EXPECT_EQ(proof["signal_attempts"], 5);
  EXPECT_EQ(proof["signals_refused"], 0);
  EXPECT_EQ(proof["processes_signalled"], proof["signals_delivered"]);
  EXPECT_GE(proof["processes_already_gone"], 1);
  EXPECT_EQ(proof["signals_delivered"].get<int>() + proof["processes_already_gone"].get<int>(), 6);

  EXPECT_EQ(proof["cgroups_gone"], true);
  EXPECT_LT(proof["waited_seconds"].get<double>(), 30.0);
  EXPECT_EQ(proof["after"]["known"], true);
  EXPECT_EQ(proof["after"]["cgroups_known_absent"], true);
  EXPECT_EQ(proof["after"]["processes"], json::array());
  EXPECT_EQ(proof["surviving_processes"], 0);
  EXPECT_EQ(proof["complete"], true);
  EXPECT_EQ(proof["incomplete_reason"], nullptr);
  for (const auto& [pid, ticks] : processes) EXPECT_FALSE(sim::process_alive(pid, ticks)) << pid;
  auto helper_end = helper->wait();
  ASSERT_TRUE(helper_end);
  EXPECT_EQ(helper_end->signal(), SIGKILL);
}

TEST_F(RuntimeReclaim, AProcessStartedBeforeTheClaimIsNeverSignalledAndTheProofFailsClosed) {
  // The old process starts a second before the claim; the container after it.
  auto old = waiting_process();
  ASSERT_TRUE(old);
  const pid_t old_pid = old->pid();
  const auto started = host::start_epoch(old_pid);
  ASSERT_TRUE(started);
  const std::int64_t claim = static_cast<std::int64_t>(*started) + 1;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (now_seconds() < claim && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  const std::string name = "zandrel-early";
  const std::string id = run_container(name);
  move_into(name, id, true, "old", old_pid);
  const std::vector<pid_t> monitor = pids_in(host().container_cgroup(id, true));
  ASSERT_EQ(monitor.size(), 1u);
  const pid_t conmon = monitor[0];
  ASSERT_LT(old_pid, conmon) << "the old process is handled before the monitor";

  // Once the monitor has had its signal, the old process has been handled
  // (candidates go in PID order); it is still running and is ended here, so
  // that both scopes can go within the wait.
  auto reclaimed = std::async(std::launch::async, [&] { return reclaim(id, claim); });
  EXPECT_TRUE(sim::wait_process_exit(conmon, 60s));
  auto still = old->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "the process that started before the claim was signalled";
  ASSERT_TRUE(old->kill());
  ASSERT_TRUE(old->wait());
  const json proof = reclaimed.get();

  const json* refused = nullptr;
  for (const json& record : proof["signalled"]) {
    expect_pidfd_only(record);
    if (record["pid"] == old_pid)
      refused = &record;
    else
      EXPECT_EQ(record["decision"], "sigkill") << record.dump();
  }
  ASSERT_NE(refused, nullptr) << proof.dump();
  EXPECT_EQ(*refused, json::parse(R"({"pid": )" + std::to_string(old_pid) + R"(, "comm": "sh",
      "cgroup_at_signal": "/machine.slice/libpod-conmon-)" +
                                  id + R"(.scope/old",
      "start_epoch_at_signal": )" +
                                  std::to_string(*started) + R"(, "member_of_claimed_cgroup": true,
      "started_at_or_after_claim": false, "pidfd_opened": true, "signal_transport": "pidfd_send_signal",
      "numeric_pid_fallback": false, "signal_attempted": false, "decision": "refused", "signal_outcome": "refused",
      "result": "signal refused: the pidfd-bound process started before the claim"})"));
  EXPECT_EQ(proof["signals_refused"], 1);
  EXPECT_EQ(proof["signal_candidates"], 5);
  EXPECT_EQ(proof["signal_attempts"], 4);
  // The scopes went, but a refusal is never a complete reclaim.
  EXPECT_EQ(proof["cgroups_gone"], true);
  EXPECT_EQ(proof["surviving_processes"], 0);
  EXPECT_EQ(proof["complete"], false);
  EXPECT_EQ(proof["incomplete_reason"], kFailedClosed);
}

TEST_F(RuntimeReclaim, APidTakenOverAfterTheReportIsNeverSignalled) {
  const std::string name = "zandrel-reused";
  const std::string id = run_container(name);
  const std::int64_t claim = now_seconds();
  auto listed = waiting_process();
  ASSERT_TRUE(listed);
  const pid_t pid = listed->pid();
  move_into(name, id, false, "extra", pid);
  const json view = view_of(report(id, claim), pid);
  ASSERT_TRUE(view.is_object());
  EXPECT_EQ(view["cgroup"], "/machine.slice/libpod-" + id + ".scope/extra");
  EXPECT_EQ(view["cgroup_procs_file"], "/sys/fs/cgroup/machine.slice/libpod-" + id + ".scope/extra");

  // The listed process ends before its pidfd is opened: already gone.
  ASSERT_TRUE(listed->kill());
  ASSERT_TRUE(listed->wait());
  const json exited = signal(view, id, claim);
  expect_pidfd_only(exited);
  EXPECT_EQ(exited["pidfd_opened"], false);
  EXPECT_EQ(exited["comm"], "sh");
  EXPECT_EQ(exited["decision"], "skipped");
  EXPECT_EQ(exited["signal_outcome"], "already_gone");
  EXPECT_EQ(exited["result"], "the process was already gone before pidfd_open");

  // Another process now has that PID, in the host's own cgroup.
  const int host_cgroup = ::open(host().cgroup_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(host_cgroup, 0);
  const pid_t newcomer = process_with_pid(pid, host_cgroup);
  const int clone_error = errno;
  ::close(host_cgroup);
  ASSERT_EQ(newcomer, pid) << "clone3 with the freed PID: " << std::strerror(clone_error);

  const json record = signal(view, id, claim);
  expect_pidfd_only(record);
  EXPECT_EQ(record["pidfd_opened"], true);
  EXPECT_EQ(record["cgroup_at_signal"], "/");
  EXPECT_EQ(record["member_of_claimed_cgroup"], false);
  EXPECT_EQ(record["started_at_or_after_claim"], true) << "refused for its cgroup alone";
  EXPECT_EQ(record["signal_attempted"], false);
  EXPECT_EQ(record["decision"], "refused");
  EXPECT_EQ(record["signal_outcome"], "refused");
  EXPECT_EQ(record["result"],
            "signal refused: the pidfd-bound process is no longer in a cgroup of the claimed container");
  int status = 0;
  EXPECT_EQ(::waitpid(newcomer, &status, WNOHANG), 0) << "the newcomer is still running";
  ::kill(newcomer, SIGKILL);
  ::waitpid(newcomer, &status, 0);
}

TEST_F(RuntimeReclaim, WithoutEitherCgroupAProcessNamingTheIdIsShownButNeverSignalled) {
  const std::string id = sim::random_hex64();
  auto straggler = waiting_process("straggler-" + id);
  ASSERT_TRUE(straggler);

  const json proof = reclaim(id, 0);
  const json& before = proof["before"];
  EXPECT_EQ(before["known"], true);
  EXPECT_EQ(before["cgroups_known_absent"], true);
  EXPECT_EQ(before["authorizes_reclaim"], false);
  EXPECT_EQ(before["source"], "cmdline_fallback");
  EXPECT_EQ(before["cgroups"], json::parse(R"([
      {"role": "container", "path": "/sys/fs/cgroup/machine.slice/libpod-)" +
                                           id + R"(.scope", "exists": false,
       "member_pids": []},
      {"role": "conmon", "path": "/sys/fs/cgroup/machine.slice/libpod-conmon-)" +
                                           id + R"(.scope", "exists": false,
       "member_pids": []}])"));
  ASSERT_EQ(before["count"], 1);
  const json& view = before["processes"][0];
  EXPECT_EQ(view["pid"], straggler->pid());
  EXPECT_EQ(view["program"], "/bin/sh");
  EXPECT_EQ(view["cgroup_procs_file"], nullptr);
  EXPECT_EQ(view["authorizes_reclaim"], false);

  EXPECT_EQ(proof["signalled"], json::array());
  EXPECT_EQ(proof["signal_candidates"], 0);
  EXPECT_EQ(proof["cgroups_gone"], true);
  EXPECT_EQ(proof["surviving_processes"], 1) << "the straggler is reported again";
  EXPECT_EQ(proof["complete"], false);
  EXPECT_EQ(proof["incomplete_reason"], kNothingAuthorized);
  auto still = straggler->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "the straggler was signalled";
}

// The one case that waits the whole bound: an unreadable cgroup must never
// pass for a gone one, and nothing is signalled while it cannot be read.
TEST_F(RuntimeReclaim, AnUnreadableCgroupSignalsNothingAndNeverCountsAsGone) {
  const std::string name = "zandrel-unreadable";
  const std::string id = run_container(name);
  const std::int64_t claim = now_seconds() - 60;
  std::vector<pid_t> pids = pids_in(host().container_cgroup(id));
  const std::vector<pid_t> monitor = pids_in(host().container_cgroup(id, true));
  ASSERT_EQ(pids.size(), 3u);
  ASSERT_EQ(monitor.size(), 1u);
  pids.push_back(monitor[0]);
  ASSERT_TRUE(host().set_procs_fault(name, false, Host::ProcsFault::kDirectory));

  const json proof = reclaim(id, claim);
  const std::string error =
      "cannot read /sys/fs/cgroup/machine.slice/libpod-" + id + ".scope/cgroup.procs: Is a directory (os error 21)";
  for (const char* which : {"before", "after"}) {
    SCOPED_TRACE(which);
    const json& report = proof[which];
    EXPECT_EQ(report["known"], false);
    EXPECT_EQ(report["observation_errors"], json::array({error}));
    EXPECT_EQ(report["reason"], "cgroup membership could not be established; an unreadable scope is not empty");
    EXPECT_EQ(report["authorizes_reclaim"], false);
    EXPECT_EQ(report["cgroups_known_absent"], false);
    EXPECT_EQ(report["cgroups"][0], (json{{"role", "container"},
                                          {"path", "/sys/fs/cgroup/machine.slice/libpod-" + id + ".scope"},
                                          {"exists", nullptr},
                                          {"member_pids", nullptr},
                                          {"error", error}}));
    EXPECT_EQ(report["cgroups"][1]["member_pids"], json::array({monitor[0]}));
    ASSERT_EQ(report["count"], 1) << "the readable cgroup's process is still shown";
  }
  EXPECT_EQ(proof["signalled"], json::array());
  EXPECT_EQ(proof["signal_attempts"], 0);
  EXPECT_EQ(proof["cgroups_gone"], false);
  EXPECT_GE(proof["waited_seconds"].get<double>(), 30.0);
  EXPECT_EQ(proof["surviving_processes"], 1);
  EXPECT_EQ(proof["complete"], false);
  EXPECT_EQ(proof["incomplete_reason"], kNothingAuthorized);
  for (pid_t pid : pids) EXPECT_TRUE(alive(pid)) << pid;
}

}  // namespace
}  // namespace zandrel::integration::runtime_reclaim
