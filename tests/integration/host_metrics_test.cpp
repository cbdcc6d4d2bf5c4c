// host_resource_metrics on a simulated host: every section known on a healthy
// host (also in observation-only mode); memory and load read afresh from the
// host's /proc files and unknown, never zero, when those are malformed; the
// storage section unknown whenever the graph root cannot be measured; the CPU
// count narrowed by the scheduler affinity; and the whole document when every
// source that can fail does.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>

#include "fixture/host.h"
#include "shared_names.h"

namespace zandrel::integration {
namespace {

using nlohmann::json;
using testhost::Hook;
using testhost::Host;
using testhost::HostOptions;

// An unknown section keeps its source and gives a fixed reason instead of any figures, so it can
// never be read as zero.
json unknown(const std::string& source) {
  return {{"known", false}, {"source", source}, {"reason", "Observation unavailable"}};
}
const json kUnknownStorage = unknown("Podman info and filesystem statistics");
const json kUnknownMemory = unknown("procfs meminfo");
const json kUnknownLoad = unknown("procfs loadavg");

// A known memory section gives both figures in bytes.
json known_memory(std::uint64_t total, std::uint64_t available) {
  return {{"known", true}, {"source", "procfs meminfo"}, {"total_bytes", total}, {"available_bytes", available}};
}
json known_load(double one, double five, double fifteen) {
  return {{"known", true}, {"source", "procfs loadavg"}, {"load_1m", one}, {"load_5m", five}, {"load_15m", fifteen}};
}

class HostMetrics : public testing::Test {
 protected:
  // GTEST_SKIP only leaves this helper, so each test checks host_ afterwards and returns when it
  // is still null.
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
    HostOptions options;
    options.name = "metrics";
    options.env = std::move(env);
    host_ = std::make_unique<Host>(options);
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
    ASSERT_TRUE(host_->start()) << host_->stderr_text();
  }
  // EXPECT rather than ASSERT lets the data be returned and examined even when the reply was not
  // ok.
  json metrics() {
    const json reply = host_->request({{"operation", "host_resource_metrics"}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["data"];
  }
  std::unique_ptr<Host> host_;
};

TEST_F(HostMetrics, HealthyHostIsFullyKnownEvenInObservationOnlyMode) {
  // ZANDREL_READ_ONLY is set here to run the daemon in observation-only mode.
  start({{"ZANDREL_READ_ONLY", "1"}});
  if (!host_) return;
  const json m = metrics();
  EXPECT_EQ(m["note"], "Host-level observations. Unknown values are never represented as zero.");
  EXPECT_TRUE(m["observed_at"].is_number_unsigned());

  const json& memory = m["memory"];
  EXPECT_EQ(memory["known"], true);
  EXPECT_EQ(memory["source"], "procfs meminfo");
  EXPECT_GT(memory["total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_LE(memory["available_bytes"].get<std::uint64_t>(), memory["total_bytes"].get<std::uint64_t>());

  const json& count = m["cpu"]["count"];
  EXPECT_EQ(count["source"], "process scheduler availability");
  EXPECT_GE(count["logical_count"].get<std::uint64_t>(), 1u);
  const json& load = m["cpu"]["load"];
  EXPECT_EQ(load["source"], "procfs loadavg");
  for (const char* key : {"load_1m", "load_5m", "load_15m"}) EXPECT_GE(load[key].get<double>(), 0.0) << key;

  const json& storage = m["storage"];
  EXPECT_EQ(storage["known"], true);
  EXPECT_EQ(storage["name"], "Podman graph-root filesystem");
  EXPECT_GT(storage["total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_LE(storage["available_bytes"].get<std::uint64_t>(), storage["total_bytes"].get<std::uint64_t>());

  // The other observation passes the same gate.
  const json details = host_->request({{"operation", "container_details"}});
  EXPECT_EQ(details["error"], "container_path must be an array");
}

TEST_F(HostMetrics, MemoryAndLoadAreReadFromTheHostsProcFiles) {
  start();
  if (!host_) return;
  const std::string meminfo = "MemTotal:       16318480 kB\nMemFree:         1203344 kB\nMemAvailable:   12000000 kB\n";
  const std::string loadavg = "0.50 1.25 -0.00 3/412 9981\n";
  struct Case {
    std::string meminfo, loadavg;
    json memory, load;
  };
  // The meminfo figures are in kB, so each one is multiplied by 1024 to give bytes.
  const json memory = known_memory(16318480ull * 1024, 12000000ull * 1024);
  const json load = known_load(0.5, 1.25, 0.0);
  // MemTotal of 2^54 - 1 kB gives 2^64 - 1024 bytes, which still fits in 64 bits; 2^54 kB would
  // overflow. Memory is unknown when MemAvailable is missing, when the unit is MB, or when
  // available exceeds total. Load is unknown with fewer than three figures, with nan, or with any
  // negative figure.
  const Case cases[] = {
      {meminfo, loadavg, memory, load},
      // The largest count whose bytes still fit, and the first that does not.
      {"MemTotal: 18014398509481983 kB\nMemAvailable: 1 kB\n", loadavg, known_memory(18014398509481983ull * 1024, 1024),
       load},
      {"MemTotal: 18014398509481984 kB\nMemAvailable: 1 kB\n", loadavg, kUnknownMemory, load},
      {"MemTotal:       16318480 kB\nMemFree:         1203344 kB\n", loadavg, kUnknownMemory, load},
      {"MemTotal:       16318 MB\nMemAvailable:   12000 MB\n", loadavg, kUnknownMemory, load},
      {"MemTotal: 1024 kB\nMemAvailable: 2048 kB\n", loadavg, kUnknownMemory, load},
      {meminfo, "0.50 1.25\n", memory, kUnknownLoad},
      {meminfo, "nan 1.25 2.00 3/412 9981\n", memory, kUnknownLoad},
      {meminfo, "0.50 -1.25 2.00 3/412 9981\n", memory, kUnknownLoad},
  };
  for (const auto& c : cases) {
    // The proc files are replaced for each case, and each metrics request reads them again, so no
    // earlier case leaks into a later one.
    ASSERT_TRUE(host_->override_file("/proc/meminfo", c.meminfo));
    ASSERT_TRUE(host_->override_file("/proc/loadavg", c.loadavg));
    const json m = metrics();
    EXPECT_EQ(m["memory"], c.memory) << c.meminfo;
    EXPECT_EQ(m["cpu"]["load"], c.load) << c.loadavg;
    // The 15-minute load of -0.00 must come back as 0.0 with its sign bit cleared.
    if (c.load["known"] == true) {
      EXPECT_FALSE(std::signbit(m["cpu"]["load"]["load_15m"].get<double>())) << "a negative zero is reported as zero";
    }
    // The other sections do not depend on these files.
    EXPECT_EQ(m["cpu"]["count"]["known"], true);
    EXPECT_EQ(m["storage"]["known"], true);
  }
}

TEST_F(HostMetrics, EveryFailingSourceStillYieldsTheWholeDocument) {
  start();
  if (!host_) return;
  // An empty meminfo, non-UTF-8 bytes in loadavg, and a failing graph-root query make every
  // failing source fail at once.
  ASSERT_TRUE(host_->override_file("/proc/meminfo", ""));
  ASSERT_TRUE(host_->override_file("/proc/loadavg", "\xff\xfe\n"));
  host_->sim().add_hook(Hook("podman", kGraphRootArgs).exit(125, "", "Error: cannot connect\n"));
  // Taking the time before and after the request brackets the valid range for observed_at.
  const auto before = std::time(nullptr);
  const json reply = host_->request({{"operation", "host_resource_metrics"}});
  const auto after = std::time(nullptr);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  json m = reply["data"];
  ASSERT_TRUE(m["observed_at"].is_number_unsigned()) << m.dump();
  EXPECT_GE(m["observed_at"].get<std::int64_t>(), before);
  EXPECT_LE(m["observed_at"].get<std::int64_t>(), after);
  // The scheduler always grants this process some CPU, so the count is the one
  // source a host cannot take away.
  EXPECT_EQ(m["cpu"]["count"]["known"], true);
  // The two parts that vary between runs are removed, so the rest can be compared exactly.
  m.erase("observed_at");
  m["cpu"].erase("count");
  EXPECT_EQ(m, (json{{"memory", kUnknownMemory},
                     {"cpu", {{"load", kUnknownLoad}}},
                     {"storage", kUnknownStorage},
                     {"note", "Host-level observations. Unknown values are never represented as zero."}}));
}

TEST_F(HostMetrics, CpuCountFollowsTheSchedulerAffinity) {
  start();
  if (!host_) return;
  // The daemon inherits this process's affinity, perhaps lowered by a CPU quota.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // The daemon may see no more CPUs than this test process is allowed, since it inherits the
  // test's affinity.
  const auto before = metrics()["cpu"]["count"]["logical_count"].get<int>();
  EXPECT_LE(before, CPU_COUNT(&allowed));
  if (before < 2) GTEST_SKIP() << "needs two usable CPUs to tell a narrowed affinity apart";

  // With at least two CPUs allowed, this loop finds the lowest one that is set and stops there.
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // Every thread of the daemon, whichever answers the request.
  const std::filesystem::path tasks = "/proc/" + std::to_string(host_->daemon_pid()) + "/task";
  // Each task under /proc/<pid>/task is one daemon thread, and each is pinned to that single CPU.
  for (const auto& task : std::filesystem::directory_iterator(tasks))
    ASSERT_EQ(::sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename())), sizeof one, &one), 0);
  EXPECT_EQ(metrics()["cpu"]["count"],
            (json{{"known", true}, {"source", "process scheduler availability"}, {"logical_count", 1}}));
}

TEST_F(HostMetrics, StorageIsUnknownWhenTheGraphRootCannotBeMeasured) {
  start();
  if (!host_) return;
  // Storage is unknown in each case: the query fails, returns a relative path, returns only blank
  // space, or names a path that does not exist.
  const Hook cases[] = {
      Hook("podman", kGraphRootArgs).exit(125, "", "Error: cannot connect\n"),
      Hook("podman", kGraphRootArgs).exit(0, "var/lib/containers/storage\n"),
      Hook("podman", kGraphRootArgs).exit(0, " \n"),
      Hook("podman", kGraphRootArgs).exit(0, "/no/such/graph-root\n"),
  };
  for (const Hook& hook : cases) {
    // Clearing the hooks first keeps only this case's graph-root answer in force.
    host_->sim().clear_hooks();
    host_->sim().add_hook(hook);
    const json m = metrics();
    EXPECT_EQ(m["storage"], kUnknownStorage) << hook.to_json().dump();
    EXPECT_EQ(m["memory"]["known"], true);
    EXPECT_EQ(m["cpu"]["load"]["known"], true);
  }
}

TEST_F(HostMetrics, StorageFiguresComeFromDfOfTheGraphRoot) {
  // INVOCATION_ID is set in the daemon's environment, so the df call below can show that it
  // inherited it.
  start({{"INVOCATION_ID", "cafe"}});
  if (!host_) return;
  const std::string root = "/var/lib/containers/storage";
  struct Case {
    json rule;
    json storage;  // the expected section
  };
  auto known = [](std::uint64_t total, std::uint64_t available) {
    return json{{"known", true},
                {"source", "Podman info and filesystem statistics"},
                {"name", "Podman graph-root filesystem"},
                {"total_bytes", total},
                {"available_bytes", available}};
  };
  // Extra blank lines, extra spaces and a leading plus sign are accepted. Two data rows, available
  // above size, three fields, no data row, hexadecimal figures or a df failure each make storage
  // unknown.
  const Case cases[] = {
      {{{"size", 5000}, {"avail", 1234}}, known(5000, 1234)},
      {{{"stdout", "1B-blocks Avail\n\n   \n 1000 +250\n\n"}}, known(1000, 250)},
      {{{"stdout", "1B-blocks Avail\n1000 250\n1000 250\n"}}, kUnknownStorage},
      {{{"stdout", "1B-blocks Avail\n10 11\n"}}, kUnknownStorage},
      {{{"stdout", "1B-blocks Avail\n10 5 1\n"}}, kUnknownStorage},
      {{{"stdout", "1B-blocks Avail\n"}}, kUnknownStorage},
      {{{"stdout", "1B-blocks Avail\n0x10 5\n"}}, kUnknownStorage},
      {{{"fail", {{"code", 1}, {"stderr", "df: cannot read table of mounted file systems\n"}}}}, kUnknownStorage},
  };
  for (const auto& c : cases) {
    json rule = c.rule;
    rule["path"] = root;
    host_->sim().set_config("df", json::array({rule}));
    // Calls are cleared before each request, so after the loop only the last case's df call
    // remains.
    host_->sim().clear_calls();
    EXPECT_EQ(metrics()["storage"], c.storage) << rule.dump();
  }

  // df runs in the daemon's own environment, not the Podman layer's.
  const auto calls = host_->sim().calls("df");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], json({"-B1", "--output=size,avail", "--", root}));
  EXPECT_EQ(calls[0]["env"].value("INVOCATION_ID", ""), "cafe");
  EXPECT_NE(calls[0]["env"].value("TMPDIR", ""), (host_->state_dir() / "podman-tmp").string());
}

TEST_F(HostMetrics, HungDfIsKilledAfterItsBound) {
  start();
  if (!host_) return;
  // TERM after 5 s is ignored; the KILL 1 s later ends it.
  host_->sim().add_hook(Hook("df", {"-B1"}).hang(true));
  const auto started = std::chrono::steady_clock::now();
  const json m = metrics();
  // At least 6 seconds must pass, the full TERM-then-KILL bound, before the request returns with
  // storage unknown.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  EXPECT_EQ(m["storage"], kUnknownStorage);
  EXPECT_EQ(m["memory"]["known"], true);
}

}  // namespace
}  // namespace zandrel::integration
