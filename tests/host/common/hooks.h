// Hooks: scripted odd answers of the simulators.
//
// hooks.json holds an array of hooks. A hook names a tool ("podman" by default),
// an argument prefix (`match`, "*" matches any one word) and which matching call
// fires it (`nth`, 1-based; 0 fires on every matching call). Counting happens
// under a lock, so concurrent invocations see distinct call numbers. A firing
// hook's `actions` run in order:
//
//   {"do":"run"}                              perform the real command now
//   {"do":"exit","code":N,"stdout":"","stderr":""}   end now with N (after printing)
//   {"do":"die","signal":9}                   end by a signal
//   {"do":"print","stream":"stdout","text":"x","repeat":N}
//   {"do":"hang","ignore_term":false}         sleep until killed
//   {"do":"kill","pid_file":"daemon.pid","signal":9}  (or "pid": N)
//   {"do":"podman","args":[...]}              change the simulated world through the
//                                             Podman simulator's control entry
//   {"do":"touch","name":"x"}                 create signals/x (tell the test)
//   {"do":"wait","name":"x"}                  block until signals/x exists
//
// When the list ends without "exit" and the command has not run, it runs then.
// Everything is event-driven: nothing fires because time passed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zandrel::testhost::sim {

// True when `args` starts with `pattern` ("*" matches any one word).
bool argv_matches(const std::vector<std::string>& pattern, const std::vector<std::string>& args);

// Logs the call, fires the matching hooks and returns the process exit code.
// `perform` runs the tool's own behaviour and returns its exit code.
int run_with_hooks(const std::filesystem::path& control_dir, const std::string& tool,
                   const std::vector<std::string>& args, const std::function<int()>& perform);

}  // namespace zandrel::testhost::sim
