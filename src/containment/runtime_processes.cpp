/*
 * Builds a JSON report of the processes in a container's cgroup and its monitor's cgroup, and says
 * whether that finding is complete enough to authorize reclaiming them. runtime_processes answers
 * a malformed ID with a fixed report. Otherwise it hands the two scope directories to
 * runtime_processes_in, which reads each directory's members, orders them through candidate_order
 * and describes each one with process_view. Only when every directory was read and none exists
 * does it fall back to a bounded /proc command-line search, whose results never authorize reclaim.
 * Nothing here writes to or signals any process.
 */
#include "containment/runtime_processes.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "host/paths.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>

namespace zandrel::containment {
namespace {

// Used as the reason whenever any directory failed to read, so a failed read is never reported as
// an empty scope.
constexpr const char* kMembershipUnknown =
    "cgroup membership could not be established; an unreadable scope is not empty";
// These two strings are used only by invalid_id_report, and the tests compare them word for word.
constexpr const char* kInvalidIdError = "the container ID is not a 64-character lowercase hexadecimal ID";
constexpr const char* kInvalidIdReason = "cgroup membership cannot be observed for an invalid container ID";

// An unreadable fact becomes JSON null rather than an empty string, so a reader can tell missing
// from empty.
json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// A cgroup directory under the cgroup root as processes see it in
// /proc/<pid>/cgroup: "/machine.slice/...".
std::string_view below_cgroup_root(std::string_view dir) {
  // The prefix is removed by length alone, so dir is expected to begin with the cgroup root.
  // std::min turns a shorter dir into an empty view instead of overrunning it.
  dir.remove_prefix(std::min(dir.size(), std::strlen(host::kCgroupRoot)));
  return dir;
}

bool is_or_below(std::string_view cgroup, std::string_view top) {
  // The prefix must end at a path boundary. With top "/a/b", both "/a/b" and "/a/b/c" match, but
  // "/a/bc" does not.
  return starts_with(cgroup, top) && (cgroup.size() == top.size() || cgroup[top.size()] == '/');
}

// The PID a /proc entry name stands for: ASCII digits only.
std::optional<pid_t> pid_of_entry(std::string_view name) {
  // Rejecting names that are not all digits skips ".", ".." and entries such as "self" before any
  // parsing.
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto pid = parse_u64(name);
  // Zero and values beyond pid_t's range are rejected, so the narrowing cast below cannot wrap.
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Processes anywhere on the host whose command line names the container
// ID, in directory order, at most kCmdlineScanBound. They are shown, never
// signalled. An unreadable /proc shows none, and so does an ID that is not
// one (an empty one would name every process).
json cmdline_stragglers(const std::string& container_id, std::int64_t claim_created_at) {
  json views = json::array();
  // An invalid ID is refused here as well, because an empty string is found in every command line.
  if (!valid_container_id(container_id)) return views;
  // The closedir deleter closes the directory on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir(host::kProcDir), ::closedir);
  if (!proc) return views;
  // The bound counts matches, not entries read, so the whole of /proc is read when fewer processes
  // match.
  while (views.size() < kCmdlineScanBound) {
    const dirent* entry = ::readdir(proc.get());
    if (!entry) break;
    const auto pid = pid_of_entry(entry->d_name);
    if (!pid) continue;
    const auto command = host::cmdline(*pid);
    // A process whose command line cannot be read is skipped. Matching is a plain substring search
    // anywhere in the command line.
    if (!command || command->find(container_id) == std::string::npos) continue;
    // No cgroup.procs file applies here, so cgroup_procs_file is null. Each view is marked
    // non-authorizing on its own, and so is the report.
    json view = process_view(*pid, std::nullopt, claim_created_at);
    view["authorizes_reclaim"] = false;
    views.push_back(std::move(view));
  }
  return views;
}

// Uses the same keys as runtime_processes_in's report, so consumers parse one shape. known is
// false and count is 0 because nothing was looked at.
json invalid_id_report(const std::string& container_id, std::int64_t claim_created_at) {
  return json{{"observed_at", now()},
              {"container_id", lossy_utf8(container_id)},
              {"claim_created_at", claim_created_at},
              {"known", false},
              {"observation_errors", json::array({kInvalidIdError})},
              {"reason", kInvalidIdReason},
              {"cgroups_known_absent", false},
              {"source", kSourceInvalidContainerId},
              {"authorizes_reclaim", false},
              {"cgroups", json::array()},
              {"processes", json::array()},
              {"count", 0}};
}

}  // namespace

bool valid_container_id(std::string_view id) { return is_lower_hex(id, 64); }

bool member_of_claimed_cgroup(std::string_view cgroup, std::string_view container_id) {
  // The scope directories are filesystem paths. Trimming the cgroup root gives the form
  // /proc/<pid>/cgroup shows, so they can be compared with live cgroups.
  return is_or_below(cgroup, below_cgroup_root(host::container_scope(container_id))) ||
         is_or_below(cgroup, below_cgroup_root(host::monitor_scope(container_id)));
}

bool started_at_or_after(std::uint64_t start_epoch, std::int64_t claim_created_at) {
  // The negative case is tested before the cast, because a cast of -1 to unsigned would make every
  // start time fail. So a claim of -1 accepts a start of 0.
  return claim_created_at < 0 || start_epoch >= static_cast<std::uint64_t>(claim_created_at);
}

std::vector<host::Member> candidate_order(std::vector<host::Member> members) {
  // std::tie compares pid first, then dir bytewise. For example, (7, "/s/B") sorts before (7,
  // "/s/z") because 'B' < 'z'.
  const auto key = [](const host::Member& m) { return std::tie(m.pid, m.dir); };
  const auto before = [&](const host::Member& a, const host::Member& b) { return key(a) < key(b); };
  const auto same = [&](const host::Member& a, const host::Member& b) { return key(a) == key(b); };
  std::sort(members.begin(), members.end(), before);
  // std::unique drops only adjacent equal elements, and the sort makes every duplicate adjacent. A
  // PID listed under two directories stays twice.
  members.erase(std::unique(members.begin(), members.end(), same), members.end());
  return members;
}

json process_view(pid_t pid, const std::optional<std::string>& cgroup_procs_file, std::int64_t claim_created_at) {
  // Each fact is read separately, so a process that exits mid-read can leave some fields filled
  // and others null.
  const auto started = host::start_epoch(pid);
  const auto comm = read_trimmed(host::proc_file(pid, "comm"));
  const auto command = host::cmdline(pid);
  const auto cgroup = live_cgroup(pid);
  json program = nullptr;
  json fresh = nullptr;
  // Freshness stays null when the start time cannot be read, rather than guessing either way.
  if (started) fresh = started_at_or_after(*started, claim_created_at);
  if (command) {
    const auto words = split_whitespace(*command);
    // program is the first word split_whitespace yields. An empty command line gives "", while an
    // unreadable one leaves null.
    program = words.empty() ? std::string() : std::string(words.front());
  }
  return json{{"pid", pid},
              {"comm", text_or_null(comm)},
              {"program", std::move(program)},
              {"cgroup", text_or_null(cgroup)},
              {"cgroup_procs_file", cgroup_procs_file ? json(lossy_utf8(*cgroup_procs_file)) : json(nullptr)},
              {"start_epoch", started ? json(*started) : json(nullptr)},
              {"started_at_or_after_claim", std::move(fresh)}};
}

json runtime_processes(const std::string& container_id, std::int64_t claim_created_at) {
  // The ID is checked before any path is built from it or any file is read.
  if (!valid_container_id(container_id)) return invalid_id_report(container_id, claim_created_at);
  return runtime_processes_in(
      container_id, claim_created_at,
      {{"container", host::container_scope(container_id)}, {"conmon", host::monitor_scope(container_id)}});
}

json runtime_processes_in(const std::string& container_id, std::int64_t claim_created_at,
                          const std::vector<std::pair<std::string, std::string>>& role_and_dir) {
  // The timestamp is taken before any read, so it never postdates the observations.
  const std::uint64_t observed_at = now();
  json cgroups = json::array();
  json errors = json::array();
  std::vector<host::Member> candidates;
  bool some_exists = false;
  for (const auto& [role, dir] : role_and_dir) {
    json entry{{"role", role}, {"path", lossy_utf8(dir)}};
    auto members = host::scope_members(dir);
    // Three outcomes: an error means the directory was unreadable, an empty inner value means it
    // does not exist, and otherwise there is a member list.
    if (!members) {
      entry["exists"] = nullptr;
      entry["member_pids"] = nullptr;
      // The message is kept both on the directory's entry and in the report-wide error list.
      entry["error"] = members.error().message;
      errors.push_back(members.error().message);
    } else if (!*members) {
      entry["exists"] = false;
      entry["member_pids"] = json::array();
    } else {
      some_exists = true;
      json pids = json::array();
      for (const host::Member& m : **members) pids.push_back(m.pid);
      entry["exists"] = true;
      entry["member_pids"] = std::move(pids);
      // Members of every existing directory join one list. Across directories they collapse only
      // when both pid and directory match.
      candidates.insert(candidates.end(), (*members)->begin(), (*members)->end());
    }
    cgroups.push_back(std::move(entry));
  }
  const bool known = errors.empty();

  json processes = json::array();
  // The command-line search runs only when every directory read cleanly and none exists. After a
  // read error, the list holds only what was read, which may be nothing.
  if (some_exists || !known) {
    for (const host::Member& m : candidate_order(std::move(candidates)))
      processes.push_back(process_view(m.pid, m.dir, claim_created_at));
  } else {
    processes = cmdline_stragglers(container_id, claim_created_at);
  }

  const std::size_t count = processes.size();
  // authorizes_reclaim needs both an existing scope and no read errors. source says
  // cmdline_fallback whenever no scope exists, even when a read error skipped the search.
  return json{{"observed_at", observed_at},
              {"container_id", lossy_utf8(container_id)},
              {"claim_created_at", claim_created_at},
              {"known", known},
              {"observation_errors", std::move(errors)},
              {"reason", known ? json(nullptr) : json(kMembershipUnknown)},
              {"cgroups_known_absent", known && !some_exists},
              {"source", some_exists ? kSourceCgroupResidency : kSourceCmdlineFallback},
              {"authorizes_reclaim", some_exists && known},
              {"cgroups", std::move(cgroups)},
              {"processes", std::move(processes)},
              {"count", count}};
}

}  // namespace zandrel::containment
