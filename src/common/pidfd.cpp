/*
 * Wraps the pidfd_open and pidfd_send_signal system calls through syscall(), with zero flags and
 * no siginfo.
 */
#include "common/pidfd.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace zandrel {

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int signal_pidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace zandrel
