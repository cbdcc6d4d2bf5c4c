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

// Runs argv (absolute path first) with stdin, stdout and stderr on /dev/null,
// waits, and returns the wait status; -1 when it could not start.
int run_quietly(const std::vector<std::string>& argv);

// Runs argv with stdin on /dev/null and stderr discarded; returns the wait status
// (-1 when it could not start) and standard output.
std::pair<int, std::string> run_output(const std::vector<std::string>& argv);

// Writes the whole buffer to a descriptor, retrying short writes.
bool write_fd(int fd, const std::string& text);

// Kind of descriptor 0: "closed", "devnull", "pipe", "file", "socket", "tty" or "other".
std::string stdin_kind();

}  // namespace zandrel::testhost::sim
