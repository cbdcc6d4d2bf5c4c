// Small process and text helpers shared by the simulators.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::testhost::sim {

// 64 lowercase hex digits from the kernel's random source.
std::string random_hex64();

// A signal given as a number ("9") or a name with or without "SIG" ("KILL",
// "SIGKILL", "term"); nothing when it is neither.
std::optional<int> parse_signal(const std::string& text);
// "SIGTERM" for 15; "SIG<n>" for unnamed numbers.
std::string signal_name(int sig);

// Runs argv (absolute path first) with stdin and stderr on /dev/null and
// stdout on `stdout_fd` (/dev/null when -1), in `env` when one is given (else
// this process's environment); waits and returns the wait status, -1 when it
// could not start.
int run_quietly(const std::vector<std::string>& argv, int stdout_fd = -1,
                const std::vector<std::string>* env = nullptr);

// Runs argv with stdin on /dev/null and stderr discarded; returns the wait status
// (-1 when it could not start) and standard output.
std::pair<int, std::string> run_output(const std::vector<std::string>& argv);

// Writes the whole buffer to a descriptor, retrying short writes.
bool write_fd(int fd, const std::string& text);

// The start time of a process in clock ticks after boot (field 22 of
// /proc/<pid>/stat): with the PID it names one process, even after the PID is
// reused. Nothing when the process does not exist.
std::optional<unsigned long long> process_start_ticks(int pid);
// The process that had `start_ticks` at `pid` still exists (a zombie counts as gone).
bool process_alive(int pid, unsigned long long start_ticks);

// `name` looked up as execvp would in the colon-separated `path_list`
// (a name with a slash is taken as it is); nothing when no executable matches.
std::optional<std::string> find_in_path(const std::string& name, const std::string& path_list);

// Kind of descriptor 0: "closed", "devnull", "pipe", "file", "socket", "tty" or "other".
std::string stdin_kind();

}  // namespace zandrel::testhost::sim
