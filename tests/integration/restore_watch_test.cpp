// The restore space watch against real processes in real cgroup2 scopes on
// the simulated host: a restore run by the scoped Podman launcher with a
// watch binding (restore_watch_driver, inside the host's
// namespaces), its container attested through its monitor, frozen and its
// scope stopped when the attempt overruns its budget or the floor, and
// nothing ever killed.
#include "fixture/host.h"
#include "host/procfs.h"
#include "lifecycle_support.h"
#include "shared_names.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace zandrel::integration::restore_watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kFloor = 1073741824;
constexpr std::uint64_t kAllowanceFloor = 268435456;
constexpr double kBootFraction = 0.9;
constexpr const char* kRuntimePath = "/opt/zandrel-vzcriu-kit/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kAuthority = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kNotAttested =
    "the candidate conmon does not attest this restore operation, authority, universe, name, and image";
constexpr const char* kAmbiguous = "more than one fresh libpod cgroup makes the restore identity ambiguous";
constexpr const char* kNoFresh = "no fresh libpod cgroup is available for operation attestation";
constexpr const char* kUnreadable = "the restore operation attestation could not be read: ";

// The whole text of a file of the real host ("" when unreadable).
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<int> pids_in(const fs::path& cgroup) {
  std::vector<int> pids;
  std::istringstream in(read_text(cgroup / "cgroup.procs"));
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// A process that exists and is not a zombie.
bool alive(int pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  return stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

bool events_frozen(const fs::path& cgroup) {
  return read_text(cgroup / "cgroup.events").find("frozen 1\n") != std::string::npos;
}

long double seconds_of(const timespec& ts) { return static_cast<long double>(ts.tv_sec) + ts.tv_nsec / 1e9L; }

// The wall-clock instant of boot, with sub-second precision.
long double boot_epoch() {
  timespec real{}, boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  return seconds_of(real) - seconds_of(boot);
}

// A process's start as wall-clock seconds, to the kernel's tick.
long double precise_start(int pid) {
  const auto ticks = host::stat_start_ticks(read_text("/proc/" + std::to_string(pid) + "/stat"));
  return boot_epoch() + static_cast<long double>(ticks.value_or(0)) / ::sysconf(_SC_CLK_TCK);
}

class RestoreWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
    testhost::HostOptions options = testhost::HostOptions::named("watch");
    // The host booted late in its second: a start time computed from the
    // boot time and the ticks each floored is then a second early for
    // every process started in the first nine tenths of a second.
    options.boot_fraction = kBootFraction;
    host_ = std::make_unique<Host>(options);
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    image_ = host_->import_image("localhost/universe-base:1");
    ASSERT_EQ(image_.size(), 64u);
    name_ = name_of(kUniverse);
    archive_ = (host_->state_dir() / "checkpoint.tar.zst").string();
    sim().set_config("df", json::array({{{"path", kGraphRoot}, {"avail", 10 * kGiB}}}));
  }

  Host& host() { return *host_; }
  testhost::SimControl& sim() { return host_->sim(); }

  // Changes the simulated world without the call log or hooks.
  Host::Run world(const std::vector<std::string>& podman_args) {
    std::vector<std::string> argv{"/usr/bin/env", std::string("PATH=") + kRuntimePath, "/usr/bin/podman",
                                  "--sim-control"};
    argv.insert(argv.end(), podman_args.begin(), podman_args.end());
    return host().run_in_host(argv);
  }
  json inspect(const std::string& ref) {
    auto docs = json::parse(world({"container", "inspect", ref}).out, nullptr, false);
    return docs.is_array() && !docs.empty() ? docs[0] : json();
  }
  // A running container of `name` (a musl application unless the options say
  // otherwise); its ID.
  std::string run_container(const std::string& name, const json& options = {{"process_image", "musl"}}) {
    sim().set_container_options(name, options);
    auto created = world({"create", "--pull=never", "--network=none", "--name", name, "--label",
                          std::string("io.zandrel.universe=") + kUniverse, "sha256:" + image_});
    EXPECT_EQ(created.code, 0) << created.err;
    EXPECT_EQ(world({"start", name}).code, 0);
    std::string id = created.out;
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  // The universe's checkpoint archive, made by the simulator's Podman as the
  // daemon's checkpoint makes it; the source container then goes, so that the
  // restore can take its name on this same host.
  void make_archive() {
    const std::string source = run_container(name_);
    auto dumped =
        world({"container", "checkpoint", "--export=" + archive_, "--compress=zstd", "--keep", "--file-locks", source});
    ASSERT_EQ(dumped.code, 0) << dumped.err;
    ASSERT_EQ(world({"rm", source}).code, 0);
  }
  // Options of the container the restore creates (a musl application unless
  // told otherwise).
  void restored_options(json options) {
    if (!options.contains("process_image")) options["process_image"] = "musl";
    sim().set_container_options(name_, options);
  }

  // The driver's request: a restore of the archive as zandrel-<kUniverse>,
  // operation restore-1, attempt 1.
  json driver_input(const std::string& op = "restore-1") {
    const std::string n = std::to_string(++runs_);
    return json{{"graph_root", kGraphRoot},
                {"required_bytes", 0},
                {"unit", "zandrel-restore-" + op + ".scope"},
                {"container_name", name_},
                {"universe_uuid", kUniverse},
                {"operation_id", op},
                {"attempt", 1},
                {"authority_id", kAuthority},
                {"image_id", "sha256:" + image_},
                {"archive", archive_},
                {"tmpdir", (host().state_dir() / "migrations/.tmp" / op).string()},
                {"stdout", (host().state_dir() / ("restore-" + n + ".stdout")).string()},
                {"stderr", (host().state_dir() / ("restore-" + n + ".stderr")).string()}};
  }
  // Runs the driver inside the host (with `env` assignments added to its
  // environment); its one line of output.
  json drive(const json& request, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(RESTORE_WATCH_DRIVER_PATH);
    auto run = host().run_in_host(argv, request.dump());
    EXPECT_EQ(run.code, 0) << run.err;
    auto line = json::parse(run.out, nullptr, false);
    EXPECT_TRUE(line.is_object()) << run.out << run.err;
    // RESTORE_WATCH_SHOW=1 prints every line, to read what the watch saw.
    if (const char* show = std::getenv("RESTORE_WATCH_SHOW"); show && std::string(show) == "1")
      std::cerr << line.dump(2) << "\n";
    return line.is_object() ? line : json::object();
  }
  // The restored container's ID, as the store records it.
  std::string restored_id() {
    auto record = sim().container(name_);
    return record ? (*record)["id"].get<std::string>() : std::string();
  }

  // Calls of a tool so far.
  size_t calls_of(const std::string& tool) { return sim().calls(tool).size(); }
  // Waits until `tool` has been called `n` times in all.
  bool wait_calls(const std::string& tool, size_t n, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (calls_of(tool) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::unique_ptr<Host> host_;
  std::string image_, name_, archive_;
  int runs_ = 0;
};

// What stays of the attempt's container after the watch stopped it: its
// processes (application and monitor) are all still there, the
// application's cgroup frozen or not as the watch says.
void expect_nothing_killed(Host& host, const std::string& id, bool frozen) {
  const auto app = pids_in(host.container_cgroup(id));
  const auto monitor = pids_in(host.container_cgroup(id, true));
  ASSERT_FALSE(app.empty()) << "the container's processes are still in its cgroup";
  ASSERT_EQ(monitor.size(), 1u) << "the monitor is still in its cgroup";
  for (int pid : app) EXPECT_TRUE(alive(pid)) << pid;
  EXPECT_TRUE(alive(monitor[0]));
  EXPECT_EQ(events_frozen(host.container_cgroup(id)), frozen);
  EXPECT_FALSE(events_frozen(host.container_cgroup(id, true))) << "the monitor is never frozen";
}

// Samples at least a second apart, with the figures the view sums up.
void expect_samples_once_a_second(const json& w) {
  const json& samples = w["samples"];
  for (size_t i = 1; i < samples.size(); ++i)
    EXPECT_GE(samples[i]["t"].get<double>() - samples[i - 1]["t"].get<double>(), 0.99) << samples.dump();
  std::uint64_t minimum = w["free_bytes_before"], maximum = 0;
  for (const json& s : samples) {
    if (!s.contains("free")) continue;
    minimum = std::min(minimum, s["free"].get<std::uint64_t>());
    maximum = std::max(maximum, s["consumed"].get<std::uint64_t>());
    EXPECT_EQ(s["consumed"].get<std::uint64_t>(),
              w["free_bytes_before"].get<std::uint64_t>() - s["free"].get<std::uint64_t>());
  }
  EXPECT_EQ(w["minimum_free_bytes"], minimum);
  EXPECT_EQ(w["maximum_consumed_bytes"], maximum);
}

std::string consumed_reason(std::uint64_t consumed, std::uint64_t allowance) {
  return "the attempt consumed " + std::to_string(consumed) + " bytes on " + kGraphRoot + ", more than the " +
         std::to_string(allowance) + " bytes its preflight required for it";
}
std::string floor_reason(std::uint64_t free) {
  return std::to_string(free) + " bytes left on " + kGraphRoot +
         ", below the 1073741824 byte floor a restore attempt may not cross";
}

// ---------------------------------------------------------------------------
// The success path.

TEST_F(RestoreWatch, ASuccessfulRestoreIsAttestedSampledAtMostOnceASecondAndLeftAlone) {
  make_archive();
  restored_options({{"restore_duration_ms", 3500}, {"restore_consumes_bytes", 100 * kMiB}});
  sim().clear_calls();
  json request = driver_input();
  request["confirm"] = {{"verified", "restored"}};
  json line = drive(request);
  ASSERT_TRUE(line.contains("watch")) << line.dump();
  EXPECT_EQ(line["status"], json({{"raw", 0}, {"exit_code", 0}, {"signal", nullptr}}));
  const json& w = line["watch"];
  const std::string id = restored_id();
  ASSERT_EQ(inspect(name_)["State"]["Status"], "running");
  EXPECT_EQ(w["watched"], true);
  EXPECT_EQ(w["attempt_container_id"], id);
  EXPECT_EQ(w["ambiguous_container_cgroups"], json::array({id}));
  // Tries before Podman made the container's cgroups find nothing fresh, and
  // before the monitor joined its cgroup nothing that attests.
  for (const json& e : w["binding"]["errors"]) EXPECT_TRUE(e == kNoFresh || e == kNotAttested) << e;
  EXPECT_EQ(w["stopped"], false);
  EXPECT_EQ(w["reason"], nullptr);
  EXPECT_EQ(w["container_cgroup_frozen"], false);
  EXPECT_EQ(w["container_cgroup_freeze_requested"], false);
  EXPECT_EQ(w["container_cgroup_freeze_unconfirmed"], false);
  EXPECT_EQ(w["transient_scope_stopped"], false);
  EXPECT_EQ(w["allowance_bytes"], kAllowanceFloor);
  EXPECT_EQ(w["free_floor_bytes"], kFloor);
  EXPECT_EQ(w["free_bytes_before"], 10 * kGiB);
  EXPECT_EQ(w["measurement_known"], true);
  EXPECT_EQ(w["measurement_errors"], json::array());
  // The restored container holds its space until it is removed.
  EXPECT_EQ(w["free_bytes_after"], 10 * kGiB - 100 * kMiB);
  EXPECT_EQ(w["final_space_observation"], json({{"known", true}, {"available_bytes", 10 * kGiB - 100 * kMiB}}));
  EXPECT_EQ(w["binding"], json({{"expected_name", name_},
                                {"universe_uuid", kUniverse},
                                {"operation_id", "restore-1"},
                                {"authority_id", kAuthority},
                                {"operation_attempt_id", 1},
                                {"attempt_started_at", line["bound_at"]},
                                {"expected_image_id", image_},
                                {"expected_immutable_container_id", nullptr},
                                {"errors", w["binding"]["errors"]},
                                {"global_new_cgroups_are_diagnostic_only", true}}));

  // Several steps: a sample at the first (t = 0.25) and then at most once a
  // second, one df call each, besides the first and last observations.
  const json& samples = w["samples"];
  ASSERT_GE(samples.size(), 4u) << samples.dump();
  EXPECT_LE(samples.size(), 5u) << samples.dump();
  EXPECT_NEAR(samples[0]["t"].get<double>(), 0.25, 0.1);
  expect_samples_once_a_second(w);
  for (const json& s : samples) {
    EXPECT_LE(s["consumed"].get<std::uint64_t>(), 100 * kMiB);
    EXPECT_GE(s["free"].get<std::uint64_t>(), kFloor);
  }
  EXPECT_EQ(calls_of("df"), samples.size() + 2);
  for (const json& call : sim().calls("df")) EXPECT_EQ(call["args"], json({"-B1", "--output=avail", "--", kGraphRoot}));

  // Podman's outputs went to the attempt's files: its statistics document.
  const json stats = json::parse(read_text(request["stdout"].get<std::string>()), nullptr, false);
  ASSERT_TRUE(stats.is_object());
  EXPECT_EQ(stats["container_statistics"][0]["Id"], id);
  EXPECT_EQ(read_text(request["stderr"].get<std::string>()), "");

  // Nothing was frozen or stopped, and confirm_or_thaw leaves such a view alone.
  EXPECT_EQ(sim().count_calls({"stop"}, "systemctl"), 0u);
  EXPECT_FALSE(events_frozen(host().container_cgroup(id)));
  EXPECT_EQ(line["verified_container_id"], id);
  EXPECT_EQ(line["confirmed"], w);
}

// The checkpoint archive can come from the daemon's own migration_checkpoint
// on this host: the whole chain, from the daemon's checkpoint to a watched
// restore of its archive.
TEST_F(RestoreWatch, RestoresTheArchiveOfTheDaemonsOwnCheckpoint) {
  ASSERT_TRUE(host().start()) << host().stderr_text();
  const json identity = host().request({{"operation", "identity"}});
  ASSERT_EQ(identity.value("ok", false), true) << identity.dump();
  const std::string u = universe(7);
  sim().set_container_options(name_of(u), {{"process_image", "glibc_rseq"}});
  json create = journaled("create", "create-7", u);
  create["image"] = "sha256:" + image_;
  create["command"] = {"/bin/sleep", "1000000"};
  json start = journaled("start", "start-7", u);
  start["observe_seconds"] = 0;
  for (const json& r : {create, start}) {
    json reply = host().request(r);
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  }
  json checkpoint = journaled("migration_checkpoint", "checkpoint-7", u);
  checkpoint["container_id"] = inspect(name_of(u))["Id"];
  checkpoint["image"] = "sha256:" + image_;
  checkpoint["source_host_uuid"] = identity["data"]["host_uuid"];
  checkpoint["destination_host_uuid"] = kOther;
  json done = host().request(checkpoint);
  ASSERT_EQ(done.value("ok", false), true) << done.dump();
  ASSERT_EQ(done["data"]["status"], "verified");
  const std::string archive = done["data"]["artifact_directory"].get<std::string>() + "/checkpoint.tar.zst";
  host().kill(SIGTERM);
  host().wait_exit();

  // The restore takes the universe's name on this host: the source goes.
  ASSERT_EQ(world({"rm", name_of(u)}).code, 0);
  sim().set_container_options(
      name_of(u),
      {{"process_image", "glibc_rseq"}, {"restore_duration_ms", 1500}, {"restore_consumes_bytes", 10 * kMiB}});
  json request = driver_input("restore-7");
  request["universe_uuid"] = u;
  request["container_name"] = name_of(u);
  request["archive"] = archive;
  json line = drive(request);
  ASSERT_TRUE(line.contains("watch")) << line.dump();
  EXPECT_EQ(line["status"]["exit_code"], 0);
  const json doc = inspect(name_of(u));
  EXPECT_EQ(doc["State"]["Status"], "running");
  EXPECT_EQ(doc["State"]["Restored"], true);
  EXPECT_EQ(line["watch"]["attempt_container_id"], doc["Id"]);
  EXPECT_EQ(line["watch"]["stopped"], false);
  EXPECT_GE(line["watch"]["samples"].size(), 2u);
}

// The scoped command as the simulators saw it: systemd-run's scope around
// env and timeout, and Podman's environment with the six attestation pairs.
TEST_F(RestoreWatch, TheScopedCommandCarriesTheAttemptsIdentity) {
  make_archive();
  restored_options({{"restore_duration_ms", 4000}, {"restore_consumes_bytes", 2 * kGiB}});
  sim().clear_calls();
  json request = driver_input("restore-env");
  request["attempt"] = 3;
  // As a daemon started by systemd has one of its own.
  json line = drive(request, {"INVOCATION_ID=0123456789abcdef0123456789abcdef"});
  ASSERT_TRUE(line.contains("watch")) << line.dump();
  ASSERT_EQ(line["watch"]["stopped"], true);

  const std::string tmpdir = request["tmpdir"];
  const std::vector<std::string> podman_args = {"container", "restore", "--import=" + archive_, "--name",
                                                name_,       "--keep",  "--file-locks",         "--print-stats"};
  std::vector<std::string> timeout = {"/usr/bin/timeout", "--signal=TERM", "--kill-after=5", "300", "/usr/bin/podman"};
  timeout.insert(timeout.end(), podman_args.begin(), podman_args.end());
  std::vector<std::string> scope = {"--scope", "--quiet",      "--collect", "--unit=zandrel-restore-restore-env.scope",
                                    "--",      "/usr/bin/env", "-u",        "INVOCATION_ID"};
  scope.insert(scope.end(), timeout.begin(), timeout.end());

  const auto runs = sim().calls("systemd-run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], json(scope));
  EXPECT_EQ(runs[0]["stdin"], "devnull");
  EXPECT_EQ(runs[0]["env"].value("PATH", json()), kRuntimePath);
  EXPECT_EQ(runs[0]["env"].value("TMPDIR", json()), tmpdir);
  EXPECT_FALSE(runs[0]["env"].contains("INVOCATION_ID")) << "the daemon's own is not passed on";
  std::vector<json> restores;
  for (const json& call : sim().calls("podman"))
    if (call["args"][0] == "container" && call["args"][1] == "restore") restores.push_back(call);
  ASSERT_EQ(restores.size(), 1u);
  const json& call = restores[0];
  EXPECT_EQ(call["args"], json(podman_args));
  EXPECT_EQ(call["parent_args"], json(timeout));
  EXPECT_EQ(call["stdin"], "devnull");
  json want = {{"PATH", kRuntimePath},
               {"TMPDIR", tmpdir},
               {"ZANDREL_RESTORE_OPERATION_ID", "restore-env"},
               {"ZANDREL_RESTORE_ATTEMPT_ID", "3"},
               {"ZANDREL_RESTORE_AUTHORITY_ID", kAuthority},
               {"ZANDREL_RESTORE_UNIVERSE_UUID", kUniverse},
               {"ZANDREL_RESTORE_CONTAINER_NAME", name_},
               {"ZANDREL_RESTORE_IMAGE_ID", image_}};
  for (auto& [key, value] : want.items()) EXPECT_EQ(call["env"].value(key, json()), value) << key;
  EXPECT_FALSE(call["env"].contains("INVOCATION_ID")) << call["env"].dump();
  EXPECT_TRUE(fs::is_directory(tmpdir));
  EXPECT_EQ(fs::status(tmpdir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(fs::path(tmpdir).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The monitor inherited them: that is what attested it.
  EXPECT_EQ(line["watch"]["attempt_container_id"], restored_id());
  // The stop: systemctl under its 30-second KILL bound.
  const auto stops = sim().calls("systemctl");
  ASSERT_EQ(sim().count_calls({"stop"}, "systemctl"), 1u);
  EXPECT_EQ(sim().bound_of({"stop"}, "systemctl"),
            std::vector<std::string>({"/usr/bin/timeout", "--signal=KILL", "30"}));
  for (const json& c : stops)
    if (c["args"][0] == "stop") {
      EXPECT_EQ(c["args"], json({"stop", "zandrel-restore-restore-env.scope"}));
    }
}

TEST_F(RestoreWatch, ABindingOfAnotherUnitOrOperationRunsNothing) {
  make_archive();
  sim().clear_calls();
  struct Case {
    const char* what;
    const char* key;
    const char* value;
  } cases[] = {{"another unit", "command_unit", "zandrel-restore-restore-2.scope"},
               {"another operation", "command_operation_id", "restore-2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json request = driver_input();
    request[c.key] = c.value;
    json line = drive(request);
    EXPECT_EQ(line, json({{"stage", "scoped"},
                          {"error", "restore watchdog binding does not match the scoped Podman operation"}}));
  }
  EXPECT_EQ(calls_of("systemd-run"), 0u);
  EXPECT_EQ(calls_of("podman"), 0u);
  EXPECT_EQ(calls_of("df"), 0u) << "the binding is checked before the watch starts";
  EXPECT_FALSE(fs::exists(host().state_dir() / "migrations/.tmp/restore-1"));
}

TEST_F(RestoreWatch, AWatchThatCannotStartKeepsPodmanFromRunning) {
  make_archive();
  const std::string failure = "df: /var/lib/containers/storage: Input/output error\n";
  sim().set_config("df", json::array({{{"path", kGraphRoot}, {"fail", {{"code", 1}, {"stderr", failure}}}}}));
  sim().clear_calls();
  json line = drive(driver_input());
  EXPECT_EQ(line, json({{"stage", "scoped"},
                        {"error",
                         "/usr/bin/df failed for /var/lib/containers/storage with status exit status: 1: "
                         "df: /var/lib/containers/storage: Input/output error"}}));
  EXPECT_EQ(calls_of("df"), 1u);
  EXPECT_EQ(calls_of("systemd-run"), 0u);
  EXPECT_EQ(calls_of("podman"), 0u);
  EXPECT_FALSE(sim().container(name_).has_value());
}

// ---------------------------------------------------------------------------
// Stops: the attested container frozen (cgroup.events says so), the scope
// stopped, nothing killed.

TEST_F(RestoreWatch, AnOverrunOrTheFloorFreezesTheAttestedContainerAndStopsTheScope) {
  make_archive();
  struct Case {
    const char* what;
    std::uint64_t avail, required, consumes;
    std::uint64_t allowance;
    bool floor;  // the floor message, else the consumption message
  } cases[] = {
      {"consumption above the budget", 10 * kGiB, 100 * kMiB, 4 * kGiB, kAllowanceFloor, false},
      {"free space below the floor", 1536 * kMiB, 4 * kGiB, 1 * kGiB, 4 * kGiB, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string op = "restore-stop-" + std::to_string(++n);
    sim().set_config("df", json::array({{{"path", kGraphRoot}, {"avail", c.avail}}}));
    restored_options({{"restore_duration_ms", 4000}, {"restore_consumes_bytes", c.consumes}});
    json request = driver_input(op);
    request["required_bytes"] = c.required;
    request["confirm"] = {{"verified", "restored"}};
    json line = drive(request);
    ASSERT_TRUE(line.contains("watch")) << line.dump();
    const json& w = line["watch"];
    const std::string id = restored_id();
    EXPECT_NE(line["status"]["raw"], 0) << "the scope stop ended the restore command";
    EXPECT_EQ(w["allowance_bytes"], c.allowance);
    EXPECT_EQ(w["attempt_container_id"], id);
    EXPECT_EQ(w["stopped"], true);
    const json& last = w["samples"].back();
    const std::string reason = c.floor ? floor_reason(last["free"]) : consumed_reason(last["consumed"], c.allowance);
    EXPECT_EQ(w["reason"], reason);
    if (c.floor) {
      EXPECT_LT(last["free"].get<std::uint64_t>(), kFloor);
      EXPECT_LE(last["consumed"].get<std::uint64_t>(), c.allowance) << "within the allowance all the same";
    } else {
      EXPECT_GT(last["consumed"].get<std::uint64_t>(), c.allowance);
    }
    expect_samples_once_a_second(w);
    EXPECT_EQ(w["container_cgroup_frozen"], true);
    EXPECT_EQ(w["container_cgroup_freeze_requested"], true);
    EXPECT_EQ(w["container_cgroup_freeze_unconfirmed"], false);
    EXPECT_EQ(w["transient_scope_stopped"], true);
    // A run stopped before it finished gives its space back.
    EXPECT_EQ(w["free_bytes_after"], c.avail);
    EXPECT_EQ(line["confirmed"]["freeze_confirmed_by_observation"], true);
    EXPECT_EQ(line["confirmed"]["container_cgroup_frozen_now"], true);
    EXPECT_FALSE(line["confirmed"].contains("thawed_after_misattribution"));
    EXPECT_TRUE(host().wait_unit_gone("zandrel-restore-" + op + ".scope", 10s));
    expect_nothing_killed(host(), id, /*frozen=*/true);
    // For the next case: thawed by the test, and gone.
    ASSERT_EQ(host()
                  .run_in_host(
                      {"/bin/sh", "-c", "echo 0 > /sys/fs/cgroup/machine.slice/libpod-" + id + ".scope/cgroup.freeze"})
                  .code,
              0);
    ASSERT_EQ(world({"rm", "--force", "--time", "0", name_}).code, 0);
  }
}

// A freeze of a container that turns out not to be the one verified is undone.
TEST_F(RestoreWatch, AMisattributedFreezeIsUndone) {
  make_archive();
  restored_options({{"restore_duration_ms", 4000}, {"restore_consumes_bytes", 4 * kGiB}});
  json request = driver_input();
  const std::string other = std::string(64, 'f');
  request["confirm"] = {{"verified", other}};
  json line = drive(request);
  ASSERT_TRUE(line.contains("watch")) << line.dump();
  const std::string id = restored_id();
  EXPECT_EQ(line["watch"]["attempt_container_id"], id);
  EXPECT_EQ(line["watch"]["container_cgroup_frozen"], true);
  json want = line["watch"];
  want["freeze_confirmed_by_observation"] = false;
  want["thawed_after_misattribution"] = true;
  EXPECT_EQ(line["confirmed"], want);
  expect_nothing_killed(host(), id, /*frozen=*/false);
}

// Monitors that do not attest this attempt: the attempt is still stopped,
// but nothing is frozen.
TEST_F(RestoreWatch, AMonitorThatDoesNotAttestIsNeverFrozen) {
  make_archive();
  const std::string bystander = run_container("bystander", json::object());
  struct Case {
    const char* what;
    json options;
    bool parked;           // the monitor is a process started before the attempt
    bool immutable_other;  // the bound names the bystander as the attempt's container
  } cases[] = {
      {"an environment without the attestation (Podman 4.x's allow-list)",
       {{"restore_variant", "conmon_without_env"}},
       false,
       false},
      {"another attempt's number", {{"monitor_env", {{"ZANDREL_RESTORE_ATTEMPT_ID", "2"}}}}, false, false},
      {"another authorization", {{"monitor_env", {{"ZANDREL_RESTORE_AUTHORITY_ID", "other"}}}}, false, false},
      {"another image", {{"monitor_env", {{"ZANDREL_RESTORE_IMAGE_ID", std::string(64, 'e')}}}}, false, false},
      {"a command line naming another container", {{"monitor_cid", bystander}}, false, false},
      {"a command line with another name", {{"monitor_name", "zandrel-someone-else"}}, false, false},
      {"a monitor started before the attempt", json::object(), true, false},
      {"the scope of another container", json::object(), false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string op = "restore-na-" + std::to_string(++n);
    json options = c.options;
    options["restore_duration_ms"] = 4000;
    options["restore_consumes_bytes"] = 4 * kGiB;
    restored_options(options);
    if (c.parked) {
      auto parked = world({"sim-park-monitor", name_});
      ASSERT_EQ(parked.code, 0) << parked.err;
      // The attempt starts in a later second than its monitor.
      const long double started = precise_start(std::stoi(parked.out));
      while (std::chrono::duration<long double>(std::chrono::system_clock::now().time_since_epoch()).count() <
             std::floor(started) + 1.05L)
        std::this_thread::sleep_for(20ms);
    }
    json request = driver_input(op);
    if (c.immutable_other) request["immutable_container_id"] = bystander;
    json line = drive(request);
    ASSERT_TRUE(line.contains("watch")) << line.dump();
    const json& w = line["watch"];
    const std::string id = restored_id();
    EXPECT_EQ(w["attempt_container_id"], nullptr);
    ASSERT_FALSE(w["binding"]["errors"].empty());
    EXPECT_EQ(w["binding"]["errors"].back(), kNotAttested);
    EXPECT_EQ(w["ambiguous_container_cgroups"], json::array({id}));
    EXPECT_EQ(w["stopped"], true);
    EXPECT_EQ(w["reason"], consumed_reason(w["samples"].back()["consumed"], kAllowanceFloor));
    EXPECT_EQ(w["container_cgroup_frozen"], false);
    EXPECT_EQ(w["container_cgroup_freeze_requested"], false);
    EXPECT_EQ(w["transient_scope_stopped"], true);
    expect_nothing_killed(host(), id, /*frozen=*/false);
    EXPECT_FALSE(events_frozen(host().container_cgroup(bystander)));
    ASSERT_EQ(world({"rm", "--force", "--time", "0", name_}).code, 0);
  }
}

// cgroup.events never shows the freeze within its 10 s (as when a process
// of the container cannot be frozen): the freeze is recorded as requested and
// unconfirmed, never as done, and the scope is stopped regardless.
TEST_F(RestoreWatch, AFreezeThatCgroupEventsNeverConfirmsIsReportedUnconfirmed) {
  make_archive();
  // Long enough to be still running when the 10 s confirmation gives up.
  restored_options({{"restore_duration_ms", 30000}, {"restore_consumes_bytes", 4 * kGiB}});
  sim().add_hook(Hook("kit-criu", {"restore"}).touch("launched").wait("go"));
  json request = driver_input();
  request["confirm"] = {{"verified", "restored"}};
  json line;
  std::thread driver([&] { line = drive(request); });
  const bool launched = sim().wait_signal("launched", 30s);
  const std::string id = restored_id();
  const bool overridden =
      launched && host().override_file("/sys/fs/cgroup/machine.slice/libpod-" + id + ".scope/cgroup.events",
                                       "populated 1\nfrozen 0\n");
  sim().signal("go");
  driver.join();
  ASSERT_TRUE(launched && overridden);
  ASSERT_TRUE(line.contains("watch")) << line.dump();
  const json& w = line["watch"];
  EXPECT_EQ(w["attempt_container_id"], id);
  EXPECT_EQ(w["stopped"], true);
  EXPECT_EQ(w["container_cgroup_frozen"], false);
  EXPECT_EQ(w["container_cgroup_freeze_requested"], true);
  EXPECT_EQ(w["container_cgroup_freeze_unconfirmed"], true);
  EXPECT_EQ(w["transient_scope_stopped"], true);
  // Still verified as the attempt's container: the freeze stays requested,
  // and what cgroup.events says now is reported.
  EXPECT_EQ(line["confirmed"]["freeze_confirmed_by_observation"], true);
  EXPECT_EQ(line["confirmed"]["container_cgroup_frozen_now"], false);
  for (int pid : pids_in(host().container_cgroup(id))) EXPECT_TRUE(alive(pid)) << pid;
}

// The candidate's monitor cgroup cannot be read: each try records why
// (consecutive repeats collapsed), nothing is frozen, the scope is stopped.
TEST_F(RestoreWatch, AnAttestationThatCannotBeReadIsRecordedOnceAndFreezesNothing) {
  make_archive();
  const std::string bystander = run_container("bystander", json::object());
  const std::string procs = "/sys/fs/cgroup/machine.slice/libpod-conmon-" + bystander + ".scope/cgroup.procs";
  struct Case {
    const char* what;
    Host::ProcsFault fault;
    std::string line, error;
  } cases[] = {
      {"a PID 0 line", Host::ProcsFault::kExtraLine, "0", "invalid PID 0 in " + procs},
      {"a line that is no PID", Host::ProcsFault::kExtraLine, "x1",
       "invalid PID in " + procs + ": invalid digit found in string"},
      {"a directory in place of cgroup.procs", Host::ProcsFault::kDirectory, "",
       "cannot read " + procs + ": Is a directory (os error 21)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host().set_procs_fault("bystander", true, c.fault, c.line));
    restored_options({{"restore_duration_ms", 4000}, {"restore_consumes_bytes", 1536 * kMiB}});
    json request = driver_input("restore-unread-" + std::to_string(++n));
    request["immutable_container_id"] = bystander;
    json line = drive(request);
    ASSERT_TRUE(line.contains("watch")) << line.dump();
    const json& w = line["watch"];
    EXPECT_GE(w["samples"].size(), 2u) << "several tries";
    EXPECT_EQ(w["binding"]["errors"], json::array({kUnreadable + c.error}));
    EXPECT_EQ(w["attempt_container_id"], nullptr);
    EXPECT_EQ(w["stopped"], true);
    EXPECT_EQ(w["container_cgroup_freeze_requested"], false);
    EXPECT_EQ(w["transient_scope_stopped"], true);
    const std::string id = restored_id();
    expect_nothing_killed(host(), id, /*frozen=*/false);
    EXPECT_FALSE(events_frozen(host().container_cgroup(bystander)));
    ASSERT_TRUE(host().set_procs_fault("bystander", true, Host::ProcsFault::kClearFault));
    ASSERT_EQ(world({"rm", "--force", "--time", "0", name_}).code, 0);
  }
}

// Two containers' cgroups appear while the restore starts: the identity is
// ambiguous, nothing is frozen, and the overrun still stops the scope.
TEST_F(RestoreWatch, TwoFreshCgroupsFreezeNothingButStillStopTheScope) {
  make_archive();
  restored_options(
      {{"restore_variant", "two_fresh_cgroups"}, {"restore_duration_ms", 4000}, {"restore_consumes_bytes", 4 * kGiB}});
  json line = drive(driver_input());
  ASSERT_TRUE(line.contains("watch")) << line.dump();
  const json& w = line["watch"];
  const std::string id = restored_id();
  EXPECT_EQ(w["attempt_container_id"], nullptr);
  EXPECT_EQ(w["binding"]["errors"].back(), kAmbiguous);
  ASSERT_EQ(w["ambiguous_container_cgroups"].size(), 2u);
  EXPECT_NE(std::find(w["ambiguous_container_cgroups"].begin(), w["ambiguous_container_cgroups"].end(), id),
            w["ambiguous_container_cgroups"].end());
  EXPECT_TRUE(std::is_sorted(w["ambiguous_container_cgroups"].begin(), w["ambiguous_container_cgroups"].end()));
  EXPECT_EQ(w["stopped"], true);
  EXPECT_EQ(w["container_cgroup_frozen"], false);
  EXPECT_EQ(w["container_cgroup_freeze_requested"], false);
  EXPECT_EQ(w["transient_scope_stopped"], true);
  expect_nothing_killed(host(), id, /*frozen=*/false);
  for (const json& other : w["ambiguous_container_cgroups"])
    EXPECT_FALSE(events_frozen(host().container_cgroup(other.get<std::string>())));
}

// conmon's command line in each of its forms attests.
TEST_F(RestoreWatch, EveryFormOfTheMonitorsCommandLineAttests) {
  make_archive();
  int n = 0;
  for (const char* form : {"short", "long", "equals"}) {
    SCOPED_TRACE(form);
    restored_options({{"monitor_argv_form", form}, {"restore_duration_ms", 1200}});
    json line = drive(driver_input("restore-form-" + std::to_string(++n)));
    ASSERT_TRUE(line.contains("watch")) << line.dump();
    const std::string id = restored_id();
    EXPECT_EQ(line["watch"]["attempt_container_id"], id);
    EXPECT_EQ(line["watch"]["stopped"], false);
    const json record = *sim().container(name_);
    const std::string cmdline = read_text("/proc/" + std::to_string(record["conmon_pid"].get<int>()) + "/cmdline");
    const std::string want = std::string(form) == "equals" ? "--cid=" + id + '\0'
                             : std::string(form) == "long" ? std::string("--cid\0", 6) + id + '\0'
                                                           : std::string("-c\0", 3) + id + '\0';
    EXPECT_NE(cmdline.find(want), std::string::npos);
    ASSERT_EQ(world({"rm", "--force", "--time", "0", name_}).code, 0);
  }
}

// The restore holds its consumption at an exact figure while the watch
// samples it: the floor and the budget at their edges.
TEST_F(RestoreWatch, TheFloorAndTheBudgetAtTheirEdges) {
  make_archive();
  struct Case {
    const char* what;
    std::uint64_t avail, required, consumes;
    std::string reason;  // empty: not stopped
  } cases[] = {
      {"exactly the floor left", 5 * kGiB, 8 * kGiB, 4 * kGiB, ""},
      {"one byte below the floor", 5 * kGiB, 8 * kGiB, 4 * kGiB + 1, floor_reason(kFloor - 1)},
      {"consumption equal to the allowance", 10 * kGiB, 100 * kMiB, kAllowanceFloor, ""},
      {"one byte more", 10 * kGiB, 100 * kMiB, kAllowanceFloor + 1,
       consumed_reason(kAllowanceFloor + 1, kAllowanceFloor)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string op = "restore-edge-" + std::to_string(++n);
    sim().set_config("df", json::array({{{"path", kGraphRoot}, {"avail", c.avail}}}));
    restored_options({{"restore_duration_ms", 0}, {"restore_consumes_bytes", c.consumes}});
    sim().clear_hooks();
    sim().add_hook(Hook("kit-criu", {"restore"}).run().touch("held-" + op).wait("go-" + op));
    json request = driver_input(op);
    request["required_bytes"] = c.required;
    json line;
    std::thread driver([&] { line = drive(request); });
    const bool held = sim().wait_signal("held-" + op, 30s);
    // Two samples later the watch has seen the held figure at least once.
    const bool sampled = held && wait_calls("df", calls_of("df") + 2);
    sim().signal("go-" + op);
    driver.join();
    ASSERT_TRUE(held && sampled);
    ASSERT_TRUE(line.contains("watch")) << line.dump();
    const json& w = line["watch"];
    EXPECT_EQ(w["allowance_bytes"], std::max(c.required, kAllowanceFloor));
    EXPECT_EQ(w["minimum_free_bytes"], c.avail - c.consumes);
    EXPECT_EQ(w["maximum_consumed_bytes"], c.consumes);
    EXPECT_EQ(w["stopped"], !c.reason.empty());
    EXPECT_EQ(w["reason"], c.reason.empty() ? json(nullptr) : json(c.reason));
    EXPECT_EQ(w["container_cgroup_frozen"], !c.reason.empty());
    EXPECT_EQ(line["status"]["exit_code"], c.reason.empty() ? json(0) : line["status"]["exit_code"]);
    if (!c.reason.empty()) {
      EXPECT_NE(line["status"]["raw"], 0);
    }
    const std::string id = restored_id();
    if (!c.reason.empty()) {
      expect_nothing_killed(host(), id, /*frozen=*/true);
      ASSERT_EQ(host()
                    .run_in_host({"/bin/sh", "-c",
                                  "echo 0 > /sys/fs/cgroup/machine.slice/libpod-" + id + ".scope/cgroup.freeze"})
                    .code,
                0);
    }
    ASSERT_EQ(world({"rm", "--force", "--time", "0", name_}).code, 0);
  }
}

// The graph root cannot be measured any more while the restore runs: the
// attempt is stopped as for an overrun, safety no longer being shown.
TEST_F(RestoreWatch, ASpaceMeasurementThatFailsMidRunStopsTheAttempt) {
  make_archive();
  restored_options({{"restore_duration_ms", 0}});
  sim().add_hook(Hook("kit-criu", {"restore"}).run().touch("held").wait("go"));
  json line;
  std::thread driver([&] { line = drive(driver_input()); });
  const bool held = sim().wait_signal("held", 30s);
  const bool sampled = held && wait_calls("df", calls_of("df") + 1);
  const std::string failure = "df: /var/lib/containers/storage: Input/output error\n";
  sim().set_config("df", json::array({{{"path", kGraphRoot}, {"fail", {{"code", 1}, {"stderr", failure}}}}}));
  const bool stopped = held && host().wait_unit_gone("zandrel-restore-restore-1.scope", 30s);
  sim().signal("go");
  driver.join();
  ASSERT_TRUE(held && sampled && stopped);
  ASSERT_TRUE(line.contains("watch")) << line.dump();
  const json& w = line["watch"];
  const std::string error =
      "/usr/bin/df failed for /var/lib/containers/storage with status exit status: 1: "
      "df: /var/lib/containers/storage: Input/output error";
  const std::string id = restored_id();
  EXPECT_EQ(w["attempt_container_id"], id);
  EXPECT_EQ(w["stopped"], true);
  EXPECT_EQ(w["reason"],
            "free space on /var/lib/containers/storage became unknown while the restore was running: " + error);
  const json& last = w["samples"].back();
  EXPECT_EQ(last["known"], false);
  EXPECT_EQ(last["error"], error);
  EXPECT_FALSE(last.contains("free"));
  EXPECT_EQ(w["measurement_errors"], json::array({error}));
  EXPECT_EQ(w["measurement_known"], false);
  EXPECT_EQ(w["final_space_observation"], json({{"known", false}, {"available_bytes", nullptr}, {"error", error}}));
  EXPECT_EQ(w["free_bytes_after"], nullptr);
  EXPECT_EQ(w["free_bytes_before"], 10 * kGiB);
  EXPECT_EQ(w["container_cgroup_frozen"], true);
  EXPECT_EQ(w["transient_scope_stopped"], true);
  expect_nothing_killed(host(), id, /*frozen=*/true);
}

// The start of a monitor is known to a fraction of a second, so one started
// in the very second the attempt started (or the next) attests; one started
// before that second never does. The host booted at nine tenths of a second,
// so whole-second arithmetic (btime plus whole seconds of ticks) would put
// each of these monitors into the second before its start.
TEST_F(RestoreWatch, AMonitorStartedWithinTheAttemptsFirstSecondsAttests) {
  make_archive();
  struct Case {
    const char* what;
    long offset;  // attempt_started_at minus the monitor's start second
    bool attests;
  } cases[] = {
      {"started in the attempt's first second", 0, true},
      {"started in its second second", -1, true},
      {"started the second before the attempt", 1, false},
  };
  auto fraction = [] {
    const long double now =
        std::chrono::duration<long double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return now - std::floor(now);
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string op = "restore-f3-" + std::to_string(++n);
    restored_options({{"restore_duration_ms", 1500}});
    // Early in a second, clear of the tick that ends the one before.
    while (fraction() < 0.05L || fraction() > 0.5L) std::this_thread::sleep_for(5ms);
    auto parked = world({"sim-park-monitor", name_});
    ASSERT_EQ(parked.code, 0) << parked.err;
    const int monitor = std::stoi(parked.out);
    const long double started = precise_start(monitor);
    const auto second = static_cast<std::int64_t>(std::floor(started));
    ASSERT_GT(started - second, 0.02L);
    ASSERT_LT(started - second, kBootFraction - 0.05) << "parking the monitor took too long";
    EXPECT_EQ(host::start_epoch(monitor), static_cast<std::uint64_t>(second));
    // What the host's procfs gives the formula as written: a second early.
    auto proc = host().run_in_host(
        {"/bin/sh", "-c",
         "sed -n 's/^btime //p' /proc/stat; cut -d' ' -f22 /proc/" + std::to_string(monitor) + "/stat"});
    std::istringstream fields(proc.out);
    long long btime = 0, ticks = 0;
    fields >> btime >> ticks;
    EXPECT_EQ(btime + ticks / ::sysconf(_SC_CLK_TCK), second - 1) << proc.out;

    json request = driver_input(op);
    request["attempt_started_at"] = second + c.offset;
    json line = drive(request);
    ASSERT_TRUE(line.contains("watch")) << line.dump();
    const json record = *sim().container(name_);
    ASSERT_EQ(record["conmon_pid"], monitor) << "the parked process is the monitor";
    EXPECT_EQ(line["watch"]["binding"]["attempt_started_at"], second + c.offset);
    EXPECT_EQ(line["watch"]["attempt_container_id"], c.attests ? json(record["id"]) : json(nullptr));
    if (!c.attests) {
      EXPECT_EQ(line["watch"]["binding"]["errors"].back(), kNotAttested);
    }
    ASSERT_EQ(world({"rm", "--force", "--time", "0", name_}).code, 0);
  }
}

// A local restore names its container: only that container's monitor can
// attest, whatever else is fresh, and only it is frozen.
TEST_F(RestoreWatch, AnImmutableContainerIdAttestsOnlyItsOwnContainer) {
  const std::string bystander = run_container("bystander", json::object());
  struct Case {
    const char* what;
    std::string universe;
    bool own;  // the bound names the restored container, else the bystander
  } cases[] = {{"its own container", kUniverse, true}, {"another container", kOther, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string op = "local-" + std::to_string(++n);
    const std::string name = name_of(c.universe);
    const std::string id = run_container(
        name, {{"process_image", "musl"}, {"restore_duration_ms", 4000}, {"restore_consumes_bytes", 4 * kGiB}});
    auto dumped = world({"container", "checkpoint", "--keep", "--file-locks", id});
    ASSERT_EQ(dumped.code, 0) << dumped.err;
    json request = driver_input(op);
    request.erase("archive");
    request["in_place"] = id;
    request["unit"] = "zandrel-restore-local-" + op + ".scope";
    request["universe_uuid"] = c.universe;
    request["container_name"] = name;
    request["immutable_container_id"] = c.own ? id : bystander;
    request["confirm"] = {{"verified", id}};
    json line = drive(request);
    ASSERT_TRUE(line.contains("watch")) << line.dump();
    const json& w = line["watch"];
    EXPECT_EQ(w["binding"]["expected_immutable_container_id"], c.own ? id : bystander);
    EXPECT_EQ(w["attempt_container_id"], c.own ? json(id) : json(nullptr));
    EXPECT_EQ(w["stopped"], true);
    EXPECT_EQ(w["transient_scope_stopped"], true);
    EXPECT_EQ(w["container_cgroup_frozen"], c.own);
    if (!c.own) {
      EXPECT_EQ(w["binding"]["errors"].back(), kNotAttested);
    }
    EXPECT_EQ(line["confirmed"].value("freeze_confirmed_by_observation", json()), c.own ? json(true) : json());
    expect_nothing_killed(host(), id, /*frozen=*/c.own);
    EXPECT_FALSE(events_frozen(host().container_cgroup(bystander)));
  }
}

}  // namespace
}  // namespace zandrel::integration::restore_watch
