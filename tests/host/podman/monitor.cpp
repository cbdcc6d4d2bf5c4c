#include "podman/monitor.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/cgroups.h"
#include "common/control_files.h"
#include "common/proc_util.h"
#include "common/timefmt.h"

namespace zandrel::testhost::podman {

namespace {

constexpr const char* kAppPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

void close_from(int first) { ::syscall(SYS_close_range, first, ~0U, 0); }

void stdio_to_null() {
  int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, 0);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  if (null_fd > 2) ::close(null_fd);
}

std::string read_all(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<char*> c_argv(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::optional<std::string> resolve_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  std::stringstream dirs(kAppPath);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// With a chosen process image the application is ours; otherwise it is the
// container's own command, run from the host's file system.
static std::vector<std::string> app_command(const json& c) {
  const json& options = c["options"];
  std::string image = options.is_object() ? options.value("process_image", std::string()) : "";
  if (image.empty()) return c["cmd"];
  std::string bin = std::string(sim::kControlDir) + "/bin/";
  std::vector<std::string> cmd = {bin + (image == "glibc" || image == "glibc_rseq" ? "sim-app-glibc"
                                                                                    : "sim-app-static")};
  if (image == "musl") {
    cmd.push_back("--map");
    cmd.push_back(bin + "ld-musl-x86_64.so.1");
  }
  cmd.push_back("--processes");
  cmd.push_back(std::to_string(options.value("processes", 1)));
  return cmd;
}

std::string app_cgroup(const std::string& id) { return "machine.slice/libpod-" + id + ".scope"; }
std::string monitor_cgroup(const std::string& id) {
  return "machine.slice/libpod-conmon-" + id + ".scope";
}

static std::string memory_current(const json& c) {
  const json& options = c["options"];
  if (options.is_object() && options.contains("memory_current"))
    return options["memory_current"].get<std::string>();
  return sim::read_config(control_dir()).value("memory_current", std::string("8388608\n"));
}

void remove_container_cgroups(const std::string& id) {
  if (!sim::cgroups_available()) return;
  for (const auto& cg : {app_cgroup(id), monitor_cgroup(id)}) {
    sim::kill_cgroup(cg);
    sim::remove_cgroup(cg);
  }
}

std::optional<std::string> launch_container(json& c, const std::vector<std::string>* monitor_env) {
  std::vector<std::string> cmd = app_command(c);
  if (cmd.empty()) return std::string("no command specified");
  auto executable = resolve_executable(cmd[0]);
  if (!executable)
    return "crun: executable file `" + cmd[0] +
           "` not found in $PATH: No such file or directory: OCI runtime attempted to invoke a "
           "command that was not found";
  const std::string id = c["id"];
  if (sim::cgroups_available()) {
    for (const auto& cg : {app_cgroup(id), monitor_cgroup(id)}) {
      if (!sim::make_cgroup(cg) || !sim::publish_cgroup(cg, memory_current(c)))
        return "cannot set up cgroup " + cg;
    }
  }
  std::vector<std::string> argv = {"/usr/bin/conmon", "--api-version", "1",  "--cid", id,
                                   "--name", c["name"].get<std::string>(), "-b",
                                   static_dir(id).string(), "--sim-options",
                                   c["options"].dump(), "--sim-store", store_dir().string(),
                                   "--", *executable};
  argv.insert(argv.end(), cmd.begin() + 1, cmd.end());
  auto args = c_argv(argv);
  std::vector<char*> envp;
  if (monitor_env) envp = c_argv(*monitor_env);

  int sync[2];
  if (::pipe2(sync, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  pid_t first = ::fork();
  if (first < 0) return std::string("fork: ") + std::strerror(errno);
  if (first == 0) {
    // Detach twice so the monitor outlives this Podman command and is in no
    // process group that `timeout` might signal.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    ::dup2(sync[1], 3);
    close_from(4);
    stdio_to_null();
    if (monitor_env) ::execve("/proc/self/exe", args.data(), envp.data());
    else ::execv("/proc/self/exe", args.data());
    ::_exit(127);
  }
  ::close(sync[1]);
  int status = 0;
  ::waitpid(first, &status, 0);
  std::string reply = read_all(sync[0]);
  ::close(sync[0]);
  std::istringstream in(reply);
  std::string word;
  in >> word;
  if (word == "pid") {
    int conmon = 0, app = 0;
    in >> conmon >> app;
    c["conmon_pid"] = conmon;
    c["pid"] = app;
    return std::nullopt;
  }
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return rest.empty() ? std::string("container monitor failed to start") : rest;
}

static void record_exit(const std::string& id, pid_t app, int status) {
  Store store;
  json* c = store.find_container(id);
  if (!c || (*c)["pid"].get<int>() != app) return;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto forced = sim::read_text(static_dir(id) / "sim-exit-code");
  if (forced) {
    code = std::atoi(forced->c_str());
    std::filesystem::remove(static_dir(id) / "sim-exit-code");
  }
  (*c)["status"] = "exited";
  (*c)["exit_code"] = code;
  (*c)["finished_ns"] = sim::now_ns();
  (*c)["pid"] = 0;
  (*c)["conmon_pid"] = 0;
  store.save();
}

int monitor_main(int argc, char** argv) {
  std::string id;
  json options = json::object();
  std::vector<std::string> cmd;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cid" && i + 1 < argc) id = argv[++i];
    else if (a == "--sim-options" && i + 1 < argc)
      options = json::parse(argv[++i], nullptr, false);
    // A container of a nested Podman is recorded in that Podman's store.
    else if (a == "--sim-store" && i + 1 < argc)
      use_store_dir(argv[++i]);
    else if (a == "--") {
      for (++i; i < argc; ++i) cmd.push_back(argv[i]);
    }
  }
  if (!options.is_object()) options = json::object();
  // The reply pipe must not reach the application, or the Podman command
  // waiting for the pipe to close would wait as long as the container runs.
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  auto reply = [](const std::string& text) {
    sim::write_fd(3, text);
    ::close(3);
  };
  if (id.empty() || cmd.empty()) {
    reply("error monitor started without a container\n");
    return 1;
  }

  const bool cgroups = sim::cgroups_available();
  if (cgroups) sim::join_cgroup(monitor_cgroup(id));

  std::vector<std::string> env = {std::string("PATH=") + kAppPath, "TERM=xterm", "container=podman",
                                  "HOSTNAME=" + id.substr(0, 12), "HOME=/root"};
  for (const auto& extra : options.value("env", std::vector<std::string>{})) env.push_back(extra);
  if (options.value("process_image", std::string()) == "glibc_rseq")
    env.push_back("GLIBC_TUNABLES=glibc.pthread.rseq=0");
  auto args = c_argv(cmd);
  auto envp = c_argv(env);

  int exec_error[2];
  if (::pipe2(exec_error, O_CLOEXEC) != 0) {
    reply("error pipe failed\n");
    return 1;
  }
  pid_t app = ::fork();
  if (app == 0) {
    ::close(exec_error[0]);
    if (cgroups && !sim::join_cgroup(app_cgroup(id))) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    // A container's first process usually has no handler for SIGTERM and, as
    // PID 1 of its namespace, then ignores it; options choose that behaviour.
    if (options.value("ignore_term", false)) ::signal(SIGTERM, SIG_IGN);
    if (::chdir("/") != 0) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    int err = errno;
    sim::write_fd(exec_error[1], std::to_string(err));
    ::_exit(127);
  }
  ::close(exec_error[1]);
  if (app < 0) {
    reply("error fork failed\n");
    return 1;
  }
  std::string failed = read_all(exec_error[0]);
  ::close(exec_error[0]);
  if (!failed.empty()) {
    reply("error crun: " + cmd[0] + ": " + std::strerror(std::atoi(failed.c_str())) + "\n");
    ::waitpid(app, nullptr, 0);
    return 1;
  }
  // Report only once every process of the application exists, so whoever
  // started the container finds all of them at once.
  long wanted = options.value("processes", 1L);
  if (cgroups && wanted > 1) {
    for (int i = 0; i < 2000; ++i) {
      auto procs = sim::read_text(sim::real_cgroup(app_cgroup(id)) / "cgroup.procs").value_or("");
      if (std::count(procs.begin(), procs.end(), '\n') >= wanted) break;
      ::usleep(5'000);
    }
  }
  reply("pid " + std::to_string(::getpid()) + " " + std::to_string(app) + "\n");

  int status = 0;
  while (::waitpid(app, &status, 0) < 0 && errno == EINTR) {
  }
  // The runtime ends the rest of the container with its first process, and a
  // scope goes away with its last process, as systemd collects it: the
  // container's before Podman records the exit, the monitor's after.
  if (cgroups) {
    sim::kill_cgroup(app_cgroup(id));
    sim::remove_cgroup(app_cgroup(id));
  }
  record_exit(id, app, status);
  if (cgroups) {
    sim::join_cgroup("");
    sim::remove_cgroup(monitor_cgroup(id));
  }
  return 0;
}

}  // namespace zandrel::testhost::podman
