// Waiting for things to happen without polling loops: inotify for files and
// directories (cgroup.events is one: the kernel reports its changes to
// inotify), pidfds for processes. Every wait has a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace zandrel::testhost::sim {

// No deadline: for waits whose end is guaranteed by someone else (a stop
// bounded by its own timeout, a hook released by the test).
inline constexpr std::chrono::milliseconds kForever{-1};

// Waits until `ready()` holds. `ready` is checked first, then again after
// every change inotify reports under `watched` (files or directories; a path
// that does not exist yet is watched through its parent directory) and
// whenever `also` (a pidfd, say) becomes readable. False when `limit` passed
// first.
bool wait_until(const std::vector<std::filesystem::path>& watched, const std::function<bool()>& ready,
                std::chrono::milliseconds limit, int also = -1);

// Until the file exists (or no longer exists).
bool wait_for_file(const std::filesystem::path& path, bool exists, std::chrono::milliseconds limit);

// Until process `pid` has ended, through a pidfd (any process, not only a
// child). True when it ended or never existed.
bool wait_process_exit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace zandrel::testhost::sim
