/*
 * wait_until opens a non-blocking inotify instance, re-adds watches on each path and its parent,
 * and checks the predicate. Between checks it sleeps in poll on the inotify descriptor and an
 * optional extra descriptor until something changes or the deadline passes. Events serve only as
 * wake-ups and are drained unread, and the predicate alone decides. wait_for_file wraps wait_until
 * with an existence test, while wait_process_exit polls a pidfd without inotify.
 */
#include "common/events.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace zandrel::testhost::sim {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Watches what exists now of every path and of its parent; called again after
// each event, so a path that appeared since is watched from then on.
void add_watches(int fd, const std::vector<fs::path>& watched) {
  for (const auto& path : watched) {
    ::inotify_add_watch(fd, path.c_str(), kChanges);
    if (path.has_parent_path()) ::inotify_add_watch(fd, path.parent_path().c_str(), kChanges);
  }
}

void drain(int fd) {
  alignas(inotify_event) char buffer[8192];
  // Reads until the non-blocking descriptor is empty, so the next poll wakes only for new events.
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Milliseconds left until `deadline`, for poll(): -1 without a deadline.
int remaining_ms(std::chrono::milliseconds limit, Clock::time_point deadline) {
  // A negative limit (kForever) means poll waits without a deadline.
  if (limit.count() < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Adds one millisecond so that time truncated by the cast is still waited. For example, 0.4 ms
  // left casts to 0 and waits 1 ms; only a past deadline yields 0.
  return left < 0 ? 0 : static_cast<int>(left) + 1;
}

}  // namespace

bool wait_until(const std::vector<fs::path>& watched, const std::function<bool()>& ready,
                std::chrono::milliseconds limit, int also) {
  const auto deadline = Clock::now() + limit;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Without inotify, the predicate is checked just once.
  if (fd < 0) return ready();
  bool result = false;
  for (;;) {
    add_watches(fd, watched);
    if (ready()) {
      result = true;
      break;
    }
    int wait = remaining_ms(limit, deadline);
    // The deadline has passed and this round's check already failed, so the result stays false.
    if (wait == 0) break;
    pollfd p[2] = {{fd, POLLIN, 0}, {also, POLLIN, 0}};
    int n = ::poll(p, also >= 0 ? 2 : 1, wait);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (p[0].revents & POLLIN)) drain(fd);
    // When the extra descriptor becomes readable or hangs up, the wait ends after one more check
    // of ready, whatever that check returns.
    if (n > 0 && also >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      result = ready();
      break;
    }
  }
  ::close(fd);
  return result;
}

bool wait_for_file(const fs::path& path, bool exists, std::chrono::milliseconds limit) {
  return wait_until(
      {path},
      [&] {
        std::error_code ec;
        return fs::exists(path, ec) == exists;
      },
      limit);
}

bool wait_process_exit(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return true;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means no such process, which counts as already ended.
  if (fd < 0) return errno == ESRCH;
  const auto deadline = Clock::now() + limit;
  bool ended = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, remaining_ms(limit, deadline));
    // A pidfd becomes readable once its process has exited.
    if (n > 0) {
      ended = true;
      break;
    }
    // A timeout, or any error other than EINTR, gives false.
    if (n == 0 || errno != EINTR) break;
  }
  ::close(fd);
  return ended;
}

}  // namespace zandrel::testhost::sim
