// The call log: one JSON line per simulator invocation, so tests can count and
// inspect what the daemon ran (arguments, the environment members that matter,
// the kind of standard input).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zandrel::testhost::sim {

// Appends {"tool", "args", "env", "stdin", "pid", "ppid", "parent_args",
// "time_ns"} to calls.jsonl; parent_args is the parent's command line (the
// whole `timeout ...` invocation when a bound wraps the tool).
// `env` holds TMPDIR, INVOCATION_ID, PATH, CONTAINERS_CONF and every ZANDREL_*
// variable that is set (absent ones are left out, so absence is visible).
void append_call(const std::filesystem::path& control_dir, const std::string& tool,
                 const std::vector<std::string>& args);

}  // namespace zandrel::testhost::sim
