/*
 * Wraps POSIX calls and /proc for the simulators: random hex text, signal names both ways through
 * one table, running a child with redirected standard streams for its wait status or output,
 * whole-buffer writes, process identity by PID plus start time, PATH lookup and a classification
 * of descriptor 0. Nothing is kept between calls.
 */
#include "common/proc_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zandrel::testhost::sim {

// Each of the 32 bytes becomes two digits, high nibble first.
std::string random_hex64() {
  unsigned char bytes[32] = {};
  std::ifstream in("/dev/urandom", std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

namespace {
struct NamedSignal {
  const char* name;
  int number;
};
// parse_signal searches this table by name and signal_name by number.
constexpr NamedSignal kSignals[] = {
    {"HUP", SIGHUP},       {"INT", SIGINT},   {"QUIT", SIGQUIT},   {"ILL", SIGILL},   {"TRAP", SIGTRAP},
    {"ABRT", SIGABRT},     {"BUS", SIGBUS},   {"FPE", SIGFPE},     {"KILL", SIGKILL}, {"USR1", SIGUSR1},
    {"SEGV", SIGSEGV},     {"USR2", SIGUSR2}, {"PIPE", SIGPIPE},   {"ALRM", SIGALRM}, {"TERM", SIGTERM},
    {"STKFLT", SIGSTKFLT}, {"CHLD", SIGCHLD}, {"CONT", SIGCONT},   {"STOP", SIGSTOP}, {"TSTP", SIGTSTP},
    {"TTIN", SIGTTIN},     {"TTOU", SIGTTOU}, {"URG", SIGURG},     {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ},
    {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH}, {"IO", SIGIO},     {"PWR", SIGPWR},
    {"SYS", SIGSYS},
};
}  // namespace

std::optional<int> parse_signal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // More than two digits is rejected before std::stoi can overflow; then 0 and values above 64
    // fail, so "9" gives 9 and "65" nothing.
    if (text.size() > 2) return std::nullopt;
    int value = std::stoi(text);
    if (value < 1 || value > 64) return std::nullopt;
    return value;
  }
  std::string upper;
  for (unsigned char c : text) upper += static_cast<char>(std::toupper(c));
  // Only one leading SIG is dropped, after upper-casing, so "sigterm" and "term" both reach the
  // table as TERM.
  if (upper.rfind("SIG", 0) == 0) upper = upper.substr(3);
  for (const auto& s : kSignals)
    if (upper == s.name) return s.number;
  return std::nullopt;
}

std::string signal_name(int sig) {
  for (const auto& s : kSignals)
    if (s.number == sig) return std::string("SIG") + s.name;
  return "SIG" + std::to_string(sig);
}

int run_quietly(const std::vector<std::string>& argv, int stdout_fd, const std::vector<std::string>* env) {
  if (argv.empty()) return -1;
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  // Flushed first so output this process buffered comes before anything the child writes to a
  // shared descriptor.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // If exec fails, _exit(127) ends the child without flushing the stdio buffers it copied from
    // the parent.
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : null_fd, 1);
    ::dup2(null_fd, 2);
    if (env)
      ::execve(args[0], args.data(), envp.data());
    else
      ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // The raw wait status: an exit with 1 returns 256, and a failed exec returns 32512 (exit 127).
  return status;
}

std::pair<int, std::string> run_output(const std::vector<std::string>& argv) {
  if (argv.empty()) return {-1, ""};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  // O_CLOEXEC keeps the pipe out of any program exec'd later; dup2 onto descriptor 1 clears the
  // flag on that copy.
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid < 0) return {-1, ""};
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(null_fd, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // With the write end closed, read ends at EOF once the child closes stdout; draining before
  // waitpid keeps a child that fills the pipe from blocking.
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {-1, text};
  }
  return {status, text};
}

bool write_fd(int fd, const std::string& text) {
  size_t done = 0;
  // Short writes resume where they stopped and EINTR retries; other errors give false, and empty
  // text gives true.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<unsigned long long> process_start_ticks(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is parenthesised and may contain spaces or ')', so fields are read only after
  // the last ')'.
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(paren + 1));
  std::string field, state;
  fields >> state;
  // Zombie and dead states count as no process.
  if (state == "Z" || state == "X") return std::nullopt;
  // After the command come the state (field 3) and 18 more before starttime.
  for (int i = 4; i < 22 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

bool process_alive(int pid, unsigned long long start_ticks) {
  auto now = process_start_ticks(pid);
  return now && *now == start_ticks;
}

std::optional<std::string> find_in_path(const std::string& name, const std::string& path_list) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos)
    return ::access(name.c_str(), X_OK) == 0 ? std::optional<std::string>(name) : std::nullopt;
  std::stringstream dirs(path_list);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry means the current directory, as for execvp; only an executable regular file
    // matches, so directories are skipped.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

std::string stdin_kind() {
  struct stat st {};
  if (::fstat(0, &st) != 0) return "closed";
  if (S_ISCHR(st.st_mode)) {
    // Character device 1:3 is reported as devnull; other character devices are split by isatty.
    if (major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return "devnull";
    return ::isatty(0) ? "tty" : "other";
  }
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISSOCK(st.st_mode)) return "socket";
  return "other";
}

}  // namespace zandrel::testhost::sim
