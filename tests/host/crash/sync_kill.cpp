// sim-sync-kill <pid> <at> <log file>
//
// Kills a process at one of its durable writes. It traces the process's main
// thread and, at the entry of its <at>-th sync system call (fsync, fdatasync,
// sync_file_range, syncfs), sends it SIGKILL: what it wrote before stays (the
// page cache outlives a process), the sync and everything after it never
// happen. Every sync seen is appended to <log file> as "<call> <path of its
// descriptor>", so a test can first name the durable writes of an
// uninterrupted request; <at> 0 only records.
//
// Prints "attached" once the process is traced. Ends when the process ends;
// killed itself, it leaves the process running untraced (the kernel detaches
// the tracees of a tracer that exits).
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* sync_call(unsigned long long nr) {
  switch (nr) {
    case SYS_fsync:
      return "fsync";
    case SYS_fdatasync:
      return "fdatasync";
    case SYS_sync_file_range:
      return "sync_file_range";
    case SYS_syncfs:
      return "syncfs";
    default:
      return nullptr;
  }
}

std::string descriptor_path(pid_t pid, unsigned long long fd) {
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
}

int fail(const char* what) {
  std::fprintf(stderr, "sim-sync-kill: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sim-sync-kill <pid> <at> <log file>\n");
    return 2;
  }
  const pid_t pid = static_cast<pid_t>(std::atol(argv[1]));
  const long at = std::atol(argv[2]);
  FILE* log = std::fopen(argv[3], "a");
  if (!log) return fail("open the log");
  std::setvbuf(log, nullptr, _IOLBF, 0);

  if (::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD) != 0) return fail("seize");
  if (::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) return fail("interrupt");
  int status = 0;
  while (::waitpid(pid, &status, __WALL) < 0)
    if (errno != EINTR) return fail("wait for the first stop");
  std::printf("attached\n");
  std::fflush(stdout);

  long seen = 0;
  int deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0 && errno != ESRCH) return fail("resume");
    deliver = 0;
    if (::waitpid(pid, &status, __WALL) < 0) {
      if (errno == EINTR) continue;
      return 0;  // gone
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) return 0;
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY)
        continue;
      const char* call = sync_call(info.entry.nr);
      if (!call) continue;
      std::fprintf(log, "%s %s\n", call, descriptor_path(pid, info.entry.args[0]).c_str());
      if (++seen == at) ::kill(pid, SIGKILL);
    } else if ((status >> 16) != PTRACE_EVENT_STOP) {
      deliver = sig;  // a signal for the process: let it through
    }
  }
}
