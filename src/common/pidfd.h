#pragma once
// Process file descriptors: a handle on one process that a reused PID can
// never redirect. The daemon signals other processes only through them.
// Reached through the system calls themselves (glibc's <sys/pidfd.h>
// declares its wrappers without C linkage for C++), so a kernel without
// them answers ENOSYS; there is no fallback to a numeric PID.

#include <sys/types.h>

namespace zandrel {

// pidfd_open(pid, 0): the descriptor (close-on-exec by the kernel's
// default), or -1 with errno set (ESRCH: no such process).
int open_pidfd(pid_t pid);
// pidfd_send_signal(pidfd, sig, no siginfo, 0): 0, or -1 with errno set
// (ESRCH: the process has exited).
int signal_pidfd(int pidfd, int sig);

}  // namespace zandrel
