#include "ops/migration/process_facts.h"

#include "common/text.h"
#include "host/cgroupfs.h"
#include "host/paths.h"
#include "host/procfs.h"
#include "ops/migration/assessment.h"

#include <algorithm>

namespace zandrel::migration {
namespace {

constexpr std::string_view kTunables = "GLIBC_TUNABLES=";

// Whether a process is (still) in the container's cgroup tree. Read after
// its maps and environment: a PID that left, or was reused by another
// process meanwhile, showed that process's facts.
bool still_member(pid_t pid, const std::string& cgroup_path) {
  const auto now = host::live_cgroup(pid);
  return now && (*now == cgroup_path || starts_with(*now, cgroup_path + "/"));
}

}  // namespace

std::string libc_of(std::string_view maps) {
  if (maps.find("/libc.so.6") != std::string_view::npos) return "glibc";
  if (maps.find("/ld-musl-") != std::string_view::npos) return "musl";
  return "unidentified";
}

bool rseq_disabled(std::string_view environment) {
  std::size_t start = 0;
  while (start < environment.size()) {
    std::size_t end = environment.find('\0', start);
    if (end == std::string_view::npos) end = environment.size();
    const std::string_view entry = environment.substr(start, end - start);
    if (starts_with(entry, kTunables) && lossy_utf8(entry).find("glibc.pthread.rseq=0") != std::string::npos)
      return true;
    start = end + 1;
  }
  return false;
}

ProcessFacts process_facts(const std::string& cgroup_path, bool recheck, std::vector<std::string>& blockers) {
  const std::string dir = std::string(host::kCgroupRoot) + cgroup_path;
  ProcessFacts out;
  const bool frozen = host::cgroup_frozen(dir);
  if (frozen && !recheck) blockers.push_back("container cgroup is frozen");

  if (auto memory = host::memory_current(dir)) {
    out.memory_bytes = *memory;
    if (*memory > kMaxMemoryBytes)
      blockers.push_back("memory.current " + std::to_string(*memory) + " bytes exceeds the qualified maximum of " +
                         std::to_string(kMaxMemoryBytes));
  } else {
    blockers.push_back("container memory.current is unreadable; the dump cannot be bounded");
  }

  host::ProcessWalk walk = host::collect_processes(dir);
  std::vector<std::uint32_t> pids = std::move(walk.pids);
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  // A part of the tree that could not be read may hold any process.
  if (walk.error) blockers.push_back("container process set could not be fully observed: " + *walk.error);
  if (pids.empty()) blockers.push_back("no container process observed");
  if (pids.size() > kMaxProcesses)
    blockers.push_back(std::to_string(pids.size()) + " processes exceed the qualified maximum of " +
                       std::to_string(kMaxProcesses));

  json processes = json::array();
  for (std::size_t i = 0; i < pids.size() && i < kMaxProcesses; ++i) {
    const pid_t pid = static_cast<pid_t>(pids[i]);
    std::string libc = libc_of(host::maps_text(pid));
    bool rseq_off = rseq_disabled(host::environment_bytes(pid).value_or(""));
    if (!still_member(pid, cgroup_path)) {
      libc = "unidentified";
      rseq_off = false;
    }
    const bool passes = libc == "musl" || (libc == "glibc" && rseq_off);
    if (!passes)
      blockers.push_back("process " + std::to_string(pid) + " uses " + libc +
                         " libc; the qualified runtime cannot safely checkpoint rseq-registered or unidentified "
                         "processes");
    processes.push_back(json{{"pid", pids[i]}, {"libc", libc}, {"glibc_rseq_disabled_by_tunable", rseq_off}});
  }
  out.facts = json{{"cgroup", cgroup_path},
                   {"frozen", frozen},
                   {"memory_current_bytes", out.memory_bytes},
                   {"processes", std::move(processes)}};
  return out;
}

}  // namespace zandrel::migration
