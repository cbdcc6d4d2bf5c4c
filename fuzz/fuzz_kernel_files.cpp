// What the kernel reports about processes and cgroups, read while a
// universe's processes are judged: /proc/<pid>/{stat,maps,environ,cmdline,
// cgroup}, cgroup.procs, cgroup.events and the cgroup directory names. The
// input is cut at NUL bytes into a kernel text and a needle (an entry, an
// argument or a name looked for), so one input can steer both.
#include "host/cgroupfs.h"
#include "host/procfs.h"
#include "ops/migration/process_facts.h"

#include "parts.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zandrel;
  const std::vector<std::string_view> parts = nul_parts(data, size, 2);
  const std::string_view kernel = parts[0], needle = parts[1];

  (void)host::stat_start_ticks(kernel);
  (void)migration::libc_of(kernel);
  (void)migration::rseq_disabled(kernel);
  (void)host::entries_hold(kernel, needle);
  (void)host::arguments_hold_pair(kernel, "-r", "--root", needle);
  (void)host::unified_cgroup(kernel);
  (void)host::events_show_frozen(kernel);
  (void)host::libpod_scope_id(kernel);

  std::vector<host::Member> members;
  const bool listed = host::listed_members(kernel, "/sys/fs/cgroup/x", members).ok();
  for (const host::Member& m : members)
    if (m.pid <= 0) __builtin_trap();  // a member is a real PID
  const std::vector<std::uint32_t> pids = host::listed_pids(kernel);
  if (listed && pids.size() != members.size()) __builtin_trap();  // both readers agree on a clean list
  return 0;
}
