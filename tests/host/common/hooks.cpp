/*
 * Runs a simulator command under test-scripted hooks. run_with_hooks logs the call, then takes
 * hooks.lock and reads hooks.json. Each hook is matched by tool and argv prefix, its per-hook
 * counter in hook-counts.json is bumped, and the actions of hooks firing on this count are
 * collected. Those actions then run in order: "run" performs the real command, and others print,
 * exit, die, hang, signal a process, invoke podman, or touch or await signal files. If no action
 * ran the command, it runs once at the end.
 */
#include "common/hooks.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/call_log.h"
#include "common/control_files.h"
#include "common/events.h"
#include "common/proc_util.h"

namespace zandrel::testhost::sim {

using nlohmann::json;

// Prefix match where "*" stands for any one argument and extra trailing arguments are allowed. So
// {"ps","*"} matches "ps -a --format json" but not "ps".
bool argv_matches(const std::vector<std::string>& pattern, const std::vector<std::string>& args) {
  if (pattern.size() > args.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] != "*" && pattern[i] != args[i]) return false;
  return true;
}

// Counts this call against every hook it matches and returns the actions of
// those that fire, in hook order.
static json firing_actions(const std::filesystem::path& dir, const std::string& tool,
                           const std::vector<std::string>& args) {
  json actions = json::array();
  FileLock lock(dir / "hooks.lock");
  json hooks = read_json(dir / kHooksFile, json::array());
  // A missing, empty or non-array hooks file fires nothing and leaves the counts alone.
  if (!hooks.is_array() || hooks.empty()) return actions;
  json counts = read_json(dir / kHookCountsFile, json::object());
  bool counted = false;
  for (size_t i = 0; i < hooks.size(); ++i) {
    const json& hook = hooks[i];
    // A hook without a "tool" member applies to podman.
    if (hook.value("tool", std::string("podman")) != tool) continue;
    auto pattern = hook.value("match", std::vector<std::string>{});
    if (!argv_matches(pattern, args)) continue;
    // Counters are keyed by the hook's index in the array, so reordering hooks moves their counts.
    std::string key = std::to_string(i);
    int count = counts.value(key, 0) + 1;
    counts[key] = count;
    counted = true;
    int nth = hook.value("nth", 0);
    // nth 0 fires on every match. Otherwise the hook fires only on the nth matching call: nth 2
    // fires on the second call and never again.
    if (nth == 0 || nth == count)
      for (const auto& action : hook.value("actions", json::array())) actions.push_back(action);
  }
  // Counts are written back only when some hook matched. This still happens under the lock, so
  // concurrent calls each see the other's increment.
  if (counted) write_json_atomic(dir / kHookCountsFile, counts);
  return actions;
}

[[noreturn]] static void hang(bool ignore_term) {
  if (ignore_term) ::signal(SIGTERM, SIG_IGN);
  for (;;) ::pause();
}

int run_with_hooks(const std::filesystem::path& control_dir, const std::string& tool,
                   const std::vector<std::string>& args, const std::function<int()>& perform) {
  append_call(control_dir, tool, args);
  json actions = firing_actions(control_dir, tool, args);
  bool performed = false;
  int code = 0;
  for (const auto& action : actions) {
    std::string what = action.value("do", std::string());
    if (what == "run") {
      // Each "run" action performs the command again and keeps the latest exit code.
      code = perform();
      performed = true;
    } else if (what == "exit") {
      // Buffered stdio output is flushed before the raw descriptor writes, so earlier printed text
      // stays ahead of them.
      std::fflush(stdout);
      write_fd(1, action.value("stdout", std::string()));
      write_fd(2, action.value("stderr", std::string()));
      // Ends the call with this code, skipping the command if it has not run yet.
      return action.value("code", 0);
    } else if (what == "die") {
      std::fflush(stdout);
      int sig = action.value("signal", SIGKILL);
      ::signal(sig, SIG_DFL);
      ::kill(::getpid(), sig);
      hang(false);
    } else if (what == "print") {
      std::fflush(stdout);
      int fd = action.value("stream", std::string("stdout")) == "stderr" ? 2 : 1;
      std::string text = action.value("text", std::string("x"));
      long repeat = action.value("repeat", 1L);
      if (text.empty()) continue;
      // Builds a chunk of about 64 KiB of repetitions so output goes out in few writes. For
      // example, text "ab" with repeat 100000 gives 32768 copies per chunk: three full chunks,
      // then one of 1696 copies.
      long per_chunk = std::max<long>(1, 65536 / static_cast<long>(text.size()));
      std::string chunk;
      for (long i = 0; i < per_chunk; ++i) chunk += text;
      while (repeat > 0) {
        long n = std::min(repeat, per_chunk);
        // A failed write, such as one to a closed pipe, stops the rest of the output.
        if (!write_fd(fd, chunk.substr(0, static_cast<size_t>(n) * text.size()))) break;
        repeat -= n;
      }
    } else if (what == "hang") {
      std::fflush(stdout);
      hang(action.value("ignore_term", false));
    } else if (what == "kill") {
      long pid = action.value("pid", 0L);
      if (pid == 0) {
        // pid 0 means the PID is read from a file in the control directory, by default the
        // daemon's PID file.
        auto text = read_text(control_dir / action.value("pid_file", std::string(kDaemonPidFile)));
        if (text) pid = std::strtol(text->c_str(), nullptr, 10);
      }
      if (pid > 0) ::kill(static_cast<pid_t>(pid), action.value("signal", SIGKILL));
    } else if (what == "podman") {
      // The action's arguments follow --sim-control, and the outcome of the run is not used.
      std::vector<std::string> argv = {"/usr/bin/podman", "--sim-control"};
      for (const auto& a : action.value("args", std::vector<std::string>{})) argv.push_back(a);
      run_quietly(argv);
    } else if (what == "touch") {
      std::filesystem::create_directories(control_dir / kSignalsDir);
      overwrite_in_place(control_dir / kSignalsDir / action.value("name", std::string()), "");
    } else if (what == "wait") {
      // The test releases it; its own deadline bounds the wait.
      wait_for_file(control_dir / kSignalsDir / action.value("name", std::string()), true, kForever);
    }
  }
  if (!performed) code = perform();
  return code;
}

}  // namespace zandrel::testhost::sim
