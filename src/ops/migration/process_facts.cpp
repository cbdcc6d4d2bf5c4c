/*
 * Reads a container's cgroup and its processes, then judges the readings into blockers and a facts
 * object. process_facts collects the frozen flag, memory.current and a sorted, deduplicated PID
 * list. For the lowest kMaxProcesses PIDs it reads the maps, then the environment, then cgroup
 * membership, and hands everything to judge_processes. judge_processes appends blockers in a fixed
 * order and builds the JSON. Keeping reading apart from judging lets tests drive judge_processes
 * with fixed readings.
 */
#include "ops/migration/process_facts.h"

#include "common/text.h"
#include "host/cgroupfs.h"
#include "host/paths.h"
#include "host/procfs.h"
#include "ops/migration/assessment.h"

#include <algorithm>

namespace zandrel::migration {
namespace {

// The '=' is part of the prefix, so only this exact variable matches, not a longer name that
// begins the same way.
constexpr std::string_view kTunables = "GLIBC_TUNABLES=";

// Whether a process is (still) in the container's cgroup tree. Read after
// its maps and environment: a PID that left, or was reused by another
// process meanwhile, showed that process's facts.
bool still_member(pid_t pid, const std::string& cgroup_path) {
  const auto now = host::live_cgroup(pid);
  // Accepting the path itself or the path followed by "/" admits child cgroups but not a sibling
  // such as "/a.scope2" for "/a.scope".
  return now && (*now == cgroup_path || starts_with(*now, cgroup_path + "/"));
}

}  // namespace

std::string libc_of(std::string_view maps) {
  // glibc is checked first, so a process that maps both libraries counts as glibc.
  if (maps.find("/libc.so.6") != std::string_view::npos) return "glibc";
  if (maps.find("/ld-musl-") != std::string_view::npos) return "musl";
  return "unidentified";
}

bool rseq_disabled(std::string_view environment) {
  std::size_t start = 0;
  while (start < environment.size()) {
    std::size_t end = environment.find('\0', start);
    // When there is no trailing NUL, the last entry runs to the end, and start then moves past the
    // size to end the loop.
    if (end == std::string_view::npos) end = environment.size();
    const std::string_view entry = environment.substr(start, end - start);
    // The entry must begin with the variable name, so the text inside another variable's value
    // does not count. The setting may sit anywhere in the value, as in
    // "GLIBC_TUNABLES=glibc.malloc.check=0:glibc.pthread.rseq=0".
    if (starts_with(entry, kTunables) && lossy_utf8(entry).find("glibc.pthread.rseq=0") != std::string::npos)
      return true;
    start = end + 1;
  }
  return false;
}

std::vector<std::uint32_t> examined(const std::vector<std::uint32_t>& pids) {
  // Keeps the first min(size, kMaxProcesses) entries; because process_facts sorts the PIDs
  // ascending, these are the lowest. With 65 PIDs from 100, this gives 100 to 163.
  return std::vector<std::uint32_t>(pids.begin(), pids.begin() + std::min(pids.size(), kMaxProcesses));
}

ProcessFacts judge_processes(const std::string& cgroup_path, const CgroupReading& cgroup,
                             const std::vector<ProcessReading>& processes, bool recheck,
                             std::vector<std::string>& blockers) {
  // A resumed checkpoint may find the cgroup its own earlier attempt froze.
  if (cgroup.frozen && !recheck) blockers.push_back("container cgroup is frozen");
  // Unreadable memory is a blocker, and the facts then record 0.
  if (!cgroup.memory_current)
    blockers.push_back("container memory.current is unreadable; the dump cannot be bounded");
  else if (*cgroup.memory_current > kMaxMemoryBytes)
    blockers.push_back("memory.current " + std::to_string(*cgroup.memory_current) +
                       " bytes exceeds the qualified maximum of " + std::to_string(kMaxMemoryBytes));

  // A part of the tree that could not be read may hold any process.
  if (cgroup.walk_error) blockers.push_back("container process set could not be fully observed: " + *cgroup.walk_error);
  // An empty set and an oversized set are separate checks; too many processes blocks even though
  // only the examined ones are read.
  if (cgroup.pids.empty()) blockers.push_back("no container process observed");
  if (cgroup.pids.size() > kMaxProcesses)
    blockers.push_back(std::to_string(cgroup.pids.size()) + " processes exceed the qualified maximum of " +
                       std::to_string(kMaxProcesses));

  json facts = json::array();
  for (const ProcessReading& p : processes) {
    // A process that left the cgroup is counted as unidentified without judging its maps, since
    // those may belong to another process.
    const std::string libc = p.still_member ? libc_of(p.maps) : "unidentified";
    const bool rseq_off = p.still_member && rseq_disabled(p.environment);
    // Only musl, or glibc with rseq off, passes; the tunable does nothing for an unidentified
    // library.
    if (libc != "musl" && !(libc == "glibc" && rseq_off))
      blockers.push_back("process " + std::to_string(p.pid) + " uses " + libc +
                         " libc; the qualified runtime cannot safely checkpoint rseq-registered or unidentified "
                         "processes");
    // Every examined process gets a fact entry, whether it passes or not.
    facts.push_back(json{{"pid", p.pid}, {"libc", libc}, {"glibc_rseq_disabled_by_tunable", rseq_off}});
  }
  const std::uint64_t memory = cgroup.memory_current.value_or(0);
  return ProcessFacts{.facts = json{{"cgroup", cgroup_path},
                                    {"frozen", cgroup.frozen},
                                    {"memory_current_bytes", memory},
                                    {"processes", std::move(facts)}},
                      .memory_bytes = memory};
}

ProcessFacts process_facts(const std::string& cgroup_path, bool recheck, std::vector<std::string>& blockers) {
  const std::string dir = std::string(host::kCgroupRoot) + cgroup_path;
  CgroupReading cgroup;
  cgroup.frozen = host::cgroup_frozen(dir);
  if (auto memory = host::memory_current(dir)) cgroup.memory_current = *memory;
  host::ProcessWalk walk = host::collect_processes(dir);
  cgroup.walk_error = std::move(walk.error);
  cgroup.pids = std::move(walk.pids);
  // Sorting and unique make the PIDs ascending and each present once, which CgroupReading states
  // and examined relies on.
  std::sort(cgroup.pids.begin(), cgroup.pids.end());
  cgroup.pids.erase(std::unique(cgroup.pids.begin(), cgroup.pids.end()), cgroup.pids.end());

  std::vector<ProcessReading> processes;
  for (const std::uint32_t pid : examined(cgroup.pids)) {
    ProcessReading& p = processes.emplace_back();
    p.pid = pid;
    p.maps = host::maps_text(static_cast<pid_t>(pid));
    // A missing environment is read as empty, so a glibc process then counts as rseq on.
    p.environment = host::environment_bytes(static_cast<pid_t>(pid)).value_or("");
    // Membership is checked after the maps and environment, so a PID that changed hands during
    // those reads is caught.
    p.still_member = still_member(static_cast<pid_t>(pid), cgroup_path);
  }
  return judge_processes(cgroup_path, cgroup, processes, recheck, blockers);
}

}  // namespace zandrel::migration
