/*
 * Answers Podman's questions about the OCI runtime and CRIU. The runtime name and cgroup manager
 * come from the control directory's config, with fixed defaults. criu_unavailable and run_criu
 * both find "criu" through this process's PATH. run_criu hands the simulator's request to that
 * CRIU in one SIM_RUNTIME_REQUEST environment entry, and runtime_failure builds the text Podman
 * shows when a checkpoint or restore fails.
 */
#include "podman/runtime.h"

#include <cstdlib>
#include <regex>

#include "common/proc_util.h"
#include "podman/commands.h"
#include "podman/store.h"

// The process environment, which run_criu copies for the CRIU child.
extern char** environ;

namespace zandrel::testhost::podman {

namespace {

// Podman 4.3's minimum CRIU version (3.11), as go-criu encodes it.
constexpr int kMinCriuVersion = 31100;

// An unset PATH becomes an empty string for find_in_path.
std::string path_variable() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

// Takes the first "Version: X.Y[.Z]" in the output of criu --version as X*10000+Y*100+Z: "Version:
// 3.17.1" gives 31701 and "Version: 3.11" gives 31100. A failing run or unmatched output yields
// nothing.
std::optional<int> criu_version(const std::string& criu) {
  auto [status, out] = sim::run_output({criu, "--version"});
  if (status != 0) return std::nullopt;
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Version: (\d+)\.(\d+)(?:\.(\d+))?)"))) return std::nullopt;
  return std::stoi(m[1]) * 10000 + std::stoi(m[2]) * 100 + (m[3].matched ? std::stoi(m[3]) : 0);
}

}  // namespace

std::string oci_runtime() { return sim::read_config(control_dir()).value("oci_runtime", std::string("runc")); }

std::string oci_runtime_path() { return "/usr/bin/" + oci_runtime(); }

std::string cgroup_manager() {
  return sim::read_config(control_dir()).value("cgroup_manager", std::string("cgroupfs"));
}

// A CRIU that is missing, exits non-zero or prints no parsable version gets the same error as one
// that is too old.
std::optional<std::string> criu_unavailable() {
  auto criu = sim::find_in_path("criu", path_variable());
  auto version = criu ? criu_version(*criu) : std::nullopt;
  if (!version || *version < kMinCriuVersion)
    return "checkpoint/restore requires at least CRIU " + std::to_string(kMinCriuVersion);
  return std::nullopt;
}

int run_criu(const std::string& action, const std::string& container_id, const std::string& log_file,
             const std::vector<std::string>& extra, const nlohmann::json& request) {
  auto criu = sim::find_in_path("criu", path_variable());
  if (!criu) return -1;
  const std::string dir = static_dir(container_id).string();
  std::vector<std::string> argv = {*criu,        action, "--images-dir", dir + "/checkpoint",
                                   "--work-dir", dir,    "--log-file",   log_file};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Drops any inherited SIM_RUNTIME_REQUEST before appending this run's, so the child sees exactly
  // one.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::string(*e).rfind("SIM_RUNTIME_REQUEST=", 0) != 0) env.emplace_back(*e);
  env.push_back("SIM_RUNTIME_REQUEST=" + request.dump());
  return sim::run_quietly(argv, -1, &env);
}

std::string runtime_failure(const std::string& action, const std::string& container_id,
                            const std::vector<std::string>& runc_flags) {
  const std::string dir = static_dir(container_id).string();
  const bool dump = action == "checkpoint";
  const std::string log = dir + (dump ? "/dump.log" : "/restore.log");
  if (!dump) return oci_runtime() + ": criu failed: type RESTORE errno 0\nlog file: " + log + ": OCI runtime error";
  std::string command = oci_runtime_path() + " checkpoint --image-path " + dir + "/checkpoint --work-path " + dir;
  for (const auto& flag : runc_flags) command += " " + flag;
  // Flushes buffered standard output before writing straight to descriptor 2, so earlier output is
  // not printed after these error lines.
  std::fflush(stdout);
  sim::write_fd(
      2, logrus_error("container still running") + logrus_error("criu failed: type DUMP errno 0\\nlog file: " + log));
  return "`" + command + " " + container_id + "` failed: exit status 1";
}

}  // namespace zandrel::testhost::podman
