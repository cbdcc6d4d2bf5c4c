/*
 * Builds one JSON record per simulator call and appends it as a single line to the call log in the
 * control directory. The record holds the call's arguments, a filtered copy of the environment,
 * stdin_kind(), its own and its parent's PIDs, the parent's command line and now_ns(). An
 * exclusive flock on the log descriptor around the write keeps concurrent simulator processes from
 * interleaving lines. If the log cannot be opened, the record is silently dropped.
 */
#include "common/call_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "common/control_files.h"
#include "common/proc_util.h"
#include "common/timefmt.h"

extern char** environ;

namespace zandrel::testhost::sim {

// Four exact names, plus any name that starts with ZANDREL_ (rfind at position 0 is a prefix
// test).
static bool logged_variable(const std::string& name) {
  return name == "TMPDIR" || name == "INVOCATION_ID" || name == "PATH" || name == "CONTAINERS_CONF" ||
         name.rfind("ZANDREL_", 0) == 0;
}

// The parent's command line: for a tool run under /usr/bin/timeout that is
// the whole timeout invocation, so tests can pin the bound it was given.
static std::vector<std::string> parent_argv() {
  auto text = read_text("/proc/" + std::to_string(::getppid()) + "/cmdline").value_or("");
  std::vector<std::string> argv;
  size_t start = 0;
  // Splits the NUL-separated cmdline into arguments. A trailing fragment with no NUL after it is
  // dropped, and an unreadable file yields an empty vector.
  for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
    argv.push_back(text.substr(start, nul - start));
  return argv;
}

void append_call(const std::filesystem::path& control_dir, const std::string& tool,
                 const std::vector<std::string>& args) {
  nlohmann::json env = nlohmann::json::object();
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (!eq) continue;
    // The name is everything before the first '='. Entries without any '=' were skipped above.
    std::string name(*entry, static_cast<size_t>(eq - *entry));
    if (logged_variable(name)) env[name] = std::string(eq + 1);
  }
  nlohmann::json record = {
      {"tool", tool},
      {"args", args},
      {"env", env},
      {"stdin", stdin_kind()},
      {"pid", ::getpid()},
      {"ppid", ::getppid()},
      {"parent_args", parent_argv()},
      {"time_ns", now_ns()},
  };
  // The replace error handler keeps invalid UTF-8 in arguments or environment values from throwing
  // during the dump.
  std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  auto path = control_dir / kCallLogFile;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  write_fd(fd, line);
  ::close(fd);
}

}  // namespace zandrel::testhost::sim
