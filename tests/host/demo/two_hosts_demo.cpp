// Two simulated hosts on this machine and a universe moved between them with
// `zandrelctl migrate`: the daemon's main job, shown end to end. Each host
// is the real zandreld in a private mount namespace whose Podman, systemd
// and checkpoint runtime are the simulators of tests/host, because this
// machine cannot run the packaged checkpoint runtime.

#include "fixture/host.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

// Declared for the loop in zandrelctl that copies this process's environment for the child.
extern char** environ;

namespace {

using zandrel::testhost::Host;
using zandrel::testhost::HostOptions;

// Joins words with single spaces and no quoting. Only the destination command prefix goes through
// it, and it is passed as one argument, so {"a", "b c"} gives "a b c".
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// The words as a shell would need them typed.
std::string shown(const std::vector<std::string>& words) {
  // For display only: a word containing a space, a double quote or a square bracket is wrapped in
  // single quotes. For example, command=["/bin/sleep","1000000"] is shown quoted.
  std::string text;
  for (const auto& w : words)
    text += (text.empty() ? "" : " ") + (w.find_first_of(" \"[]") == std::string::npos ? w : "'" + w + "'");
  return text;
}

// Runs zandrelctl with its output shown as it comes; its exit status.
int zandrelctl(const std::vector<std::string>& args, const Host* host = nullptr) {
  std::vector<std::string> argv = {ZANDRELCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::cout << "\n$ " << (host ? "ZANDREL_SOCKET=" + host->socket_path().string() + " " : "") << "zandrelctl "
            << shown(args) << "\n"
            << std::flush;
  // Leaves out any inherited ZANDREL_SOCKET. The host's socket, when one is given, is then the
  // only one, and a call without a host passes none.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("ZANDREL_SOCKET=", 0) != 0) env.push_back(*e);
  if (host) env.push_back("ZANDREL_SOCKET=" + host->socket_path().string());
  std::vector<char*> av, ev;
  // The pointers point into argv and env, which are not modified again before waitpid returns, so
  // they stay valid for the spawn.
  for (auto& a : argv) av.push_back(a.data());
  for (auto& e : env) ev.push_back(e.data());
  av.push_back(nullptr);
  ev.push_back(nullptr);
  pid_t pid = -1;
  // A failed spawn is reported as 127, which a shell uses for a command it could not run.
  if (::posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), ev.data()) != 0) return 127;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit status, or 128 plus the signal number: a child killed by SIGKILL gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One line per container in a host's Podman listing: name, state and ID.
std::string containers(Host& host) {
  auto listed = host.run_in_host({"/usr/bin/podman", "ps", "--all", "--format", "json"});
  // Parsed without exceptions, so a listing that is not an array becomes one line quoting Podman's
  // standard error.
  auto doc = nlohmann::json::parse(listed.out, nullptr, false);
  if (!doc.is_array()) return "  (unreadable listing: " + listed.err + ")\n";
  if (doc.empty()) return "  (no container)\n";
  std::string text;
  for (const auto& c : doc) {
    const auto names = c.value("Names", nlohmann::json::array());
    const std::string name = !names.empty() && names[0].is_string() ? names[0].get<std::string>() : "?";
    // Missing fields fall back to defaults, and the ID is cut to its first 12 characters.
    text += "  " + name + "  " + c.value("State", "") + "  " + c.value("Id", "").substr(0, 12) + "\n";
  }
  return text;
}

// Prints the reason only on failure and passes the result through, so callers can chain checks
// with ||.
bool check(bool ok, const std::string& what) {
  if (!ok) std::cerr << "demo: " << what << "\n";
  return ok;
}

}  // namespace

int main() {
  if (auto why = Host::unavailable_reason()) {
    std::cerr << "demo: the simulated hosts cannot run here: " << *why << "\n";
    return 1;
  }
  std::cout << "This machine cannot run the packaged checkpoint runtime, so the two hosts below are simulated:\n"
               "each is the real zandreld in a private mount namespace whose Podman, systemd and runtime are\n"
               "the simulators of tests/host, with real processes in real cgroups.\n";
  Host source(HostOptions::named("source")), destination(HostOptions::named("destination"));
  // If either host failed to set up, its setup error is printed and the demo stops.
  if (!check(source.ok(), source.setup_error()) || !check(destination.ok(), destination.setup_error())) return 1;
  const std::string image = source.import_image("localhost/universe-base:1");
  // The destination must end up with the same image ID as the source. The returned ID is compared
  // with the source's.
  if (!check(destination.import_image("localhost/universe-base:1", {}, {"/bin/sleep", "1000000"}, image) == image,
             "the destination did not take the image"))
    return 1;
  if (!check(source.start(), source.stderr_text()) || !check(destination.start(), destination.stderr_text())) return 1;
  std::cout << "source host:      " << source.root().string() << " (socket " << source.socket_path().string() << ")\n"
            << "destination host: " << destination.root().string() << " (socket " << destination.socket_path().string()
            << ")\n";

  // A fixed universe UUID. Its container is named "zandrel-" followed by it, the name given to
  // set_container_options just below.
  const std::string u = "6a0de3c2-0b1e-4d7a-9c55-2f0e8d4b7a11";
  // The simulated universe's process is one the qualified runtime can checkpoint.
  source.sim().set_container_options("zandrel-" + u, {{"process_image", "musl"}});
  // Creates and starts the universe on the source. A non-zero status from either call ends the
  // demo.
  if (zandrelctl({"--compact", "create", "universe_uuid=" + u, "operation_id=demo-create", "authorization_ref=demo",
                  "image=sha256:" + image, "command=[\"/bin/sleep\",\"1000000\"]"},
                 &source) != 0 ||
      zandrelctl({"--compact", "start", "universe_uuid=" + u, "operation_id=demo-start", "authorization_ref=demo",
                  "observe_seconds=0"},
                 &source) != 0)
    return 1;

  // Run with no host, so the child gets no ZANDREL_SOCKET. Each side is named by the options
  // instead, and the destination command is passed as one joined word.
  std::vector<std::string> migrate = {"migrate",
                                      "demo-move",
                                      u,
                                      "--source-socket",
                                      source.socket_path().string(),
                                      "--source-state",
                                      source.state_dir().string(),
                                      "--destination-command",
                                      joined(destination.command_prefix()),
                                      "--destination-state",
                                      destination.state_dir().string(),
                                      "--remote-zandrelctl",
                                      ZANDRELCTL_PATH,
                                      "--retire"};
  if (zandrelctl(migrate) != 0) return 1;

  std::cout
      << "\nOn the destination, the universe runs and is the destination daemon's own: it stops and starts there.\n";
  std::cout << "The destination's Podman lists:\n" << containers(destination);
  // Stop and start are sent to the destination's socket to show that it now controls the universe.
  if (zandrelctl({"--compact", "stop", "universe_uuid=" + u, "operation_id=demo-stop", "authorization_ref=demo",
                  "timeout_seconds=10", "on_timeout=kill"},
                 &destination) != 0 ||
      zandrelctl({"--compact", "start", "universe_uuid=" + u, "operation_id=demo-start-again", "authorization_ref=demo",
                  "observe_seconds=0"},
                 &destination) != 0)
    return 1;
  // The final listings, one per host. The source is listed after the destination to show that its
  // container was retired.
  std::cout << "\nThe destination's Podman lists:\n"
            << containers(destination) << "The source's Podman lists (its container was retired):\n"
            << containers(source) << "\nDone: the simulated hosts and their files are removed now.\n";
  return 0;
}
