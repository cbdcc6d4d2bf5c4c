#include "podman/monitor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/cgroups.h"
#include "common/control_files.h"
#include "common/proc_util.h"
#include "common/timefmt.h"
#include "podman/commands.h"
#include "podman/runtime.h"

extern char** environ;

namespace zandrel::testhost::podman {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kMonitorConfig = "sim-monitor.json";
// What the monitor knows of the application's end, kept beside the container
// as conmon keeps its exit file. It names the application and the monitor by
// PID, so that it never speaks for another run.
constexpr const char* kExitFile = "sim-exit.json";
// The descriptor on which a monitor reports to whoever launched it, and on
// which our applications report that they are ready.
constexpr int kReportFd = 3;

void close_from(int first) { ::syscall(SYS_close_range, first, ~0U, 0); }

void stdio_to_null() {
  int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, 0);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  if (null_fd > 2) ::close(null_fd);
}

// Reads until end of file, or through the first newline when `line`.
std::string read_from(int fd, bool line = false) {
  std::string out;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out += c;
    if (line && c == '\n') break;
  }
  return out;
}

std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

const json& options_of(const json& c) {
  static const json none = json::object();
  return c.contains("options") && c["options"].is_object() ? c["options"] : none;
}

// With a chosen process image the application is ours; otherwise it is the
// container's own command, run from the host's file system.
std::vector<std::string> app_command(const json& c) {
  const json& options = options_of(c);
  std::string image = options.value("process_image", std::string());
  if (image.empty()) return c["cmd"];
  std::string bin = std::string(sim::kControlDir) + "/bin/";
  std::vector<std::string> cmd = {bin +
                                  (image == "glibc" || image == "glibc_rseq" ? "sim-app-glibc" : "sim-app-static")};
  if (image == "musl") {
    cmd.push_back("--map");
    cmd.push_back(bin + "ld-musl-x86_64.so.1");
  }
  cmd.push_back("--processes");
  cmd.push_back(std::to_string(options.value("processes", 1)));
  return cmd;
}

std::string memory_current(const json& c) {
  const json& options = options_of(c);
  if (options.contains("memory_current")) return options["memory_current"].get<std::string>();
  return sim::read_config(control_dir()).value("memory_current", std::string("8388608\n"));
}

// conmon's command line as Podman 4.3 builds it, in the short options Podman
// uses, or (options "monitor_argv_form") in conmon's long forms, separate or
// joined with "=". "monitor_cid" and "monitor_name" put other values on it.
std::vector<std::string> conmon_argv(const json& c, bool restore) {
  const json& options = options_of(c);
  const std::string id = c["id"];
  const std::string form = options.value("monitor_argv_form", std::string("short"));
  const std::string bundle = static_dir(id).string();
  const std::string run_dir = "/run/containers/storage/overlay-containers/" + id + "/userdata";
  std::vector<std::string> argv = {"/usr/bin/conmon", "--api-version", "1"};
  auto option = [&](const char* short_name, const char* long_name, const std::string& value) {
    if (form == "long")
      argv.insert(argv.end(), {std::string("--") + long_name, value});
    else if (form == "equals")
      argv.push_back(std::string("--") + long_name + "=" + value);
    else
      argv.insert(argv.end(), {std::string("-") + short_name, value});
  };
  option("c", "cid", options.value("monitor_cid", id));
  option("u", "cuuid", id);
  option("r", "runtime", oci_runtime_path());
  option("b", "bundle", bundle);
  option("p", "container-pidfile", run_dir + "/pidfile");
  option("n", "name", options.value("monitor_name", c["name"].get<std::string>()));
  argv.insert(argv.end(), {"--exit-dir", "/run/libpod/exits", "--full-attach"});
  option("l", "log-path", "k8s-file:" + bundle + "/ctr.log");
  argv.insert(argv.end(), {"--log-level", "warning", "--runtime-arg", "--log-format=json", "--runtime-arg", "--log",
                           "--runtime-arg=" + run_dir + "/oci-log", "--conmon-pidfile", run_dir + "/conmon.pid",
                           "--exit-command", "/usr/bin/podman"});
  for (const std::string& a :
       {std::string("--root"), std::string(sim::kGraphRoot), std::string("--runroot"),
        std::string("/run/containers/storage"), std::string("--log-level"), std::string("warning"),
        std::string("--cgroup-manager"), cgroup_manager(), std::string("--tmpdir"), std::string("/run/libpod"),
        std::string("--runtime"), oci_runtime(), std::string("--events-backend"), std::string("file"),
        std::string("container"), std::string("cleanup"), id})
    argv.insert(argv.end(), {"--exit-command-arg", a});
  if (restore) argv.insert(argv.end(), {"--restore", bundle + "/checkpoint"});
  return argv;
}

fs::path exit_file(const std::string& id) { return static_dir(id) / kExitFile; }

// The value of conmon's -b/--bundle.
std::string bundle_of(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-b" || a == "--bundle") && i + 1 < argc) return argv[i + 1];
    if (a.rfind("--bundle=", 0) == 0) return a.substr(9);
  }
  return "";
}

fs::path parked_dir(const std::string& name) { return control_dir() / "parked" / name; }

// Hands argv and environment to a parked process, which execs the monitor
// with them and reports on the returned descriptor; -1 when none is parked.
int adopt_parked(const std::string& name, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const fs::path dir = parked_dir(name);
  int request = ::open((dir / "request").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (request < 0) return -1;
  ::fcntl(request, F_SETFL, 0);
  sim::write_fd(request, json{{"argv", argv}, {"env", env}}.dump());
  ::close(request);
  int reply = ::open((dir / "reply").c_str(), O_RDONLY | O_CLOEXEC);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return reply;
}

// Forks the monitor off, detached twice so that it outlives this Podman
// command and is in no process group `timeout` might signal; returns the
// descriptor it reports on.
int spawn_monitor(std::vector<std::string> argv, std::vector<std::string> env) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  auto args = c_argv(argv);
  auto envp = c_argv(env);
  pid_t first = ::fork();
  if (first < 0) return -1;
  if (first == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    ::dup2(report[1], kReportFd);
    close_from(kReportFd + 1);
    stdio_to_null();
    ::execve("/proc/self/exe", args.data(), envp.data());
    ::_exit(127);
  }
  ::close(report[1]);
  ::waitpid(first, nullptr, 0);
  return report[0];
}

std::string not_found_text(const std::string& id, const std::string& command) {
  std::string why = command.find('/') == std::string::npos ? "executable file not found in $PATH"
                                                           : "stat " + command + ": no such file or directory";
  return "unable to start container \"" + id + "\": " + oci_runtime() + ": " + oci_runtime() +
         " create failed: unable to start container process: exec: \"" + command + "\": " + why +
         ": OCI runtime attempted to invoke a command that was not found";
}

}  // namespace

std::optional<std::string> resolve_executable(const std::string& name) { return sim::find_in_path(name, kAppPath); }

std::string app_cgroup(const std::string& id) { return "machine.slice/libpod-" + id + ".scope"; }
std::string monitor_cgroup(const std::string& id) { return "machine.slice/libpod-conmon-" + id + ".scope"; }

bool app_alive(const json& c) { return sim::process_alive(c.value("pid", 0), c.value("pid_start", 0ULL)); }
bool monitor_alive(const json& c) {
  return sim::process_alive(c.value("conmon_pid", 0), c.value("conmon_start", 0ULL));
}

std::optional<std::string> launch_container(json& c, const LaunchOptions& launch) {
  const std::string id = c["id"];
  std::vector<std::string> cmd = app_command(c);
  if (cmd.empty()) return std::string("no command specified");
  auto executable = resolve_executable(cmd[0]);
  if (!executable) return not_found_text(id, cmd[0]);
  cmd[0] = *executable;
  // Until both processes are in their scopes, the manager must not take the
  // scopes for empty ones left by an earlier run.
  std::optional<sim::ScopeLock> scopes;
  if (sim::cgroups_available()) scopes.emplace();
  if (sim::cgroups_available()) {
    for (const auto& cg : {app_cgroup(id), monitor_cgroup(id)})
      if (!sim::make_cgroup(cg) || !sim::publish_cgroup(cg, memory_current(c))) return "cannot set up cgroup " + cg;
  }
  const bool ours = options_of(c).contains("process_image");
  std::error_code ec;
  fs::create_directories(static_dir(id), ec);
  // As Podman's init removes conmon's files of an earlier run.
  fs::remove(exit_file(id), ec);
  sim::write_json_atomic(
      static_dir(id) / kMonitorConfig,
      {{"id", id}, {"options", options_of(c)}, {"store", store_dir().string()}, {"app", cmd}, {"reports_ready", ours}});
  std::vector<std::string> env;
  if (launch.monitor_env)
    env = *launch.monitor_env;
  else
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  std::vector<std::string> argv = conmon_argv(c, launch.restore);
  int report = adopt_parked(c["name"], argv, env);
  if (report < 0) report = spawn_monitor(argv, env);
  if (report < 0) return std::string("cannot start the container monitor: ") + std::strerror(errno);
  std::istringstream in(read_from(report));
  ::close(report);
  std::string word;
  in >> word;
  if (word == "pid") {
    int conmon = 0, app = 0;
    in >> conmon >> app;
    c["conmon_pid"] = conmon;
    c["conmon_start"] = sim::process_start_ticks(conmon).value_or(0);
    c["pid"] = app;
    c["pid_start"] = sim::process_start_ticks(app).value_or(0);
    return std::nullopt;
  }
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return rest.empty() ? std::string("container monitor failed to start") : rest;
}

namespace {

void mark_exited(json& c, int code) {
  c["status"] = "exited";
  c["exit_code"] = code;
  c["finished_ns"] = sim::now_ns();
  c["pid"] = 0;
  c["conmon_pid"] = 0;
}

// The monitor's record of the exit. The exit file is written first, then the
// store is changed if it already names this application; if it does not yet
// (the command that launched the container has not saved the PID the monitor
// reported to it), that command's save finds the exit file instead. Either
// way the exit is recorded once, whichever comes first.
void record_exit(const std::string& id, pid_t app, int status) {
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto forced = sim::read_text(static_dir(id) / "sim-exit-code");
  if (forced) {
    code = std::atoi(forced->c_str());
    fs::remove(static_dir(id) / "sim-exit-code");
  }
  sim::write_json_atomic(exit_file(id), {{"pid", app}, {"conmon_pid", ::getpid()}, {"code", code}});
  Store store;
  json* c = store.find_container(id);
  if (!c || (*c)["pid"].get<int>() != app) return;
  mark_exited(*c, code);
  store.save();
}

}  // namespace

void apply_recorded_exit(json& c) {
  if (c["status"] != "running" || c.value("pid", 0) == 0) return;
  json recorded = sim::read_json(exit_file(c["id"]), json());
  if (!recorded.is_object() || recorded.value("pid", 0) != c["pid"].get<int>() ||
      recorded.value("conmon_pid", 0) != c.value("conmon_pid", 0))
    return;
  mark_exited(c, recorded.value("code", 0));
}

int monitor_main(int argc, char** argv) {
  ::prctl(PR_SET_NAME, "conmon", 0, 0, 0);
  // The report descriptor must not reach the application, or the Podman
  // command waiting for it to close would wait as long as the container runs.
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  auto reply = [](const std::string& text) {
    sim::write_fd(kReportFd, text);
    ::close(kReportFd);
  };
  const std::string bundle = bundle_of(argc, argv);
  json config = sim::read_json(fs::path(bundle) / kMonitorConfig, json::object());
  const std::string id = config.value("id", std::string());
  std::vector<std::string> cmd = config.value("app", std::vector<std::string>{});
  if (id.empty() || cmd.empty()) {
    reply("error monitor started without a container\n");
    return 1;
  }
  // A container of a nested Podman is recorded in that Podman's store.
  use_store_dir(config.value("store", control_dir().string()));
  json options = config.value("options", json::object());
  const bool reports_ready = config.value("reports_ready", false);

  const bool cgroups = sim::cgroups_available();
  if (cgroups) {
    sim::join_cgroup(monitor_cgroup(id));
    sim::register_scope(monitor_cgroup(id));
  }
  std::vector<std::string> env = {std::string("PATH=") + kAppPath, "TERM=xterm", "container=podman",
                                  "HOSTNAME=" + id.substr(0, 12), "HOME=/root"};
  for (const auto& extra : options.value("env", std::vector<std::string>{})) env.push_back(extra);
  if (options.value("process_image", std::string()) == "glibc_rseq")
    env.push_back("GLIBC_TUNABLES=glibc.pthread.rseq=0");
  auto args = c_argv(cmd);
  auto envp = c_argv(env);

  int exec_error[2], ready[2] = {-1, -1};
  if (::pipe2(exec_error, O_CLOEXEC) != 0 || (reports_ready && ::pipe2(ready, O_CLOEXEC) != 0)) {
    reply("error pipe failed\n");
    return 1;
  }
  pid_t app = ::fork();
  if (app == 0) {
    ::close(exec_error[0]);
    if (cgroups) {
      if (!sim::join_cgroup(app_cgroup(id))) ::_exit(127);
      sim::register_scope(app_cgroup(id));
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    // A container's first process usually has no handler for SIGTERM and, as
    // PID 1 of its namespace, then ignores it; options choose that behaviour.
    if (options.value("ignore_term", false)) ::signal(SIGTERM, SIG_IGN);
    if (::chdir("/") != 0) ::_exit(127);
    if (reports_ready) ::dup2(ready[1], kReportFd);  // dup2 leaves the copy open across exec
    ::execve(args[0], args.data(), envp.data());
    int err = errno;
    sim::write_fd(exec_error[1], std::to_string(err));
    ::_exit(127);
  }
  ::close(exec_error[1]);
  if (reports_ready) ::close(ready[1]);
  if (app < 0) {
    reply("error fork failed\n");
    return 1;
  }
  std::string failed = read_from(exec_error[0]);
  ::close(exec_error[0]);
  if (!failed.empty()) {
    reply("error " + oci_runtime() + ": " + cmd[0] + ": " + std::strerror(std::atoi(failed.c_str())) + "\n");
    ::waitpid(app, nullptr, 0);
    return 1;
  }
  // Our applications say when they have mapped their image and made all
  // their processes, so whoever started the container finds them complete.
  if (reports_ready) {
    read_from(ready[0], /*line=*/true);
    ::close(ready[0]);
  }
  reply("pid " + std::to_string(::getpid()) + " " + std::to_string(app) + "\n");

  int status = 0;
  while (::waitpid(app, &status, 0) < 0 && errno == EINTR) {
  }
  // The container's other processes end with its first one, as a PID
  // namespace ends with its init; the manager then collects the scopes.
  if (cgroups) sim::kill_cgroup(app_cgroup(id));
  record_exit(id, app, status);
  return 0;
}

int control_park_monitor(const std::vector<std::string>& args) {
  if (args.size() != 1) return fail(125, "sim-park-monitor <container name>");
  const fs::path dir = parked_dir(args[0]);
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const char* fifo : {"request", "reply"})
    if (::mkfifo((dir / fifo).c_str(), 0600) != 0 && errno != EEXIST) return fail(125, "mkfifo failed");
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) return fail(125, "pipe failed");
  pid_t first = ::fork();
  if (first < 0) return fail(125, "fork failed");
  if (first == 0) {
    ::setsid();
    pid_t parked = ::fork();
    if (parked != 0) {
      sim::write_fd(told[1], std::to_string(parked) + "\n");
      ::_exit(0);
    }
    close_from(3);
    stdio_to_null();
    int request = ::open((dir / "request").c_str(), O_RDONLY);
    json message = json::parse(read_from(request), nullptr, false);
    ::close(request);
    if (!message.is_object()) ::_exit(1);
    std::vector<std::string> argv = message.value("argv", std::vector<std::string>{});
    std::vector<std::string> env = message.value("env", std::vector<std::string>{});
    int report = ::open((dir / "reply").c_str(), O_WRONLY);
    ::dup2(report, kReportFd);
    auto a = c_argv(argv);
    auto e = c_argv(env);
    ::execve("/proc/self/exe", a.data(), e.data());
    ::_exit(127);
  }
  ::close(told[1]);
  out(read_from(told[0]));
  ::close(told[0]);
  ::waitpid(first, nullptr, 0);
  return 0;
}

}  // namespace zandrel::testhost::podman
