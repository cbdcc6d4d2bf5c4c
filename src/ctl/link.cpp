/*
 * Carries one zandrelctl request to a daemon. ask sends the request as compact JSON either
 * straight to the local socket or, for a remote link, to another zandrelctl. That zandrelctl is
 * started through the link's prefix by run_there, which resolves the first word with program_path.
 * Either way, the reply must parse as a JSON object.
 */
#include "ctl/link.h"

#include "api/client.h"
#include "common/text.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace zandrel::ctl {

// For a local link this is the socket path; for a remote one, the prefix words joined by single
// spaces.
std::string DaemonLink::describe() const {
  if (!remote()) return socket;
  std::string text;
  for (const auto& word : prefix) text += (text.empty() ? "" : " ") + word;
  return text;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

Result<std::string> program_path(const std::string& name) {
  if (name.empty()) return error("An empty program name");
  // A name holding a slash, relative ones included, is returned unchecked.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // The fallback list is used only when PATH is unset; empty entries are skipped rather than
  // meaning the current directory.
  std::istringstream dirs(path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    // The first executable match wins, so an earlier directory shadows later ones.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return error("Program '" + name + "' not found on PATH");
}

Result<Completed> run_there(const DaemonLink& link, std::vector<std::string> argv, const std::string& input) {
  // The prefix comes first, followed by argv; with an empty prefix, argv's own first word is the
  // program.
  std::vector<std::string> line = link.prefix;
  line.insert(line.end(), argv.begin(), argv.end());
  if (line.empty()) return error("Nothing to run");
  ZANDREL_ASSIGN(std::string program, program_path(line.front()));
  Command command(program, std::vector<std::string>(line.begin() + 1, line.end()));
  command.stdin_mode = Stdin::pipe;
  RunLimits limits;
  limits.stdin_data = input;
  return run(command, limits);
}

Result<json> ask(const DaemonLink& link, const json& request) {
  const std::string line = dump_compact(request);
  std::string reply;
  if (!link.remote()) {
    ZANDREL_ASSIGN(reply, api::round_trip(link.socket, line));
  } else {
    // The remote zandrelctl reads the request from standard input ("-") and answers with a compact
    // reply.
    ZANDREL_ASSIGN(Completed done, run_there(link, {link.remote_ctl, "--compact", "-"}, line));
    // zandrelctl answers 0 or 1 with the daemon's reply; anything else means
    // the request never reached a daemon (or the reply never came back).
    const auto code = done.status.exit_code();
    // A missing exit code counts as unreachable too, and so does a code of 2 or more.
    if (!code || *code > 1)
      return error("cannot reach the daemon through '" + link.describe() + "' (" + done.status.describe() +
                   "): " + lossy_utf8(trim(done.err)));
    reply = done.out;
  }
  // A reply that is not an object, such as an empty string or a JSON array, is refused.
  auto parsed = parse_json(reply);
  if (!parsed || !parsed->is_object())
    return error("unreadable reply from the daemon at '" + link.describe() + "': " + lossy_utf8(trim(reply)));
  return *parsed;
}

}  // namespace zandrel::ctl
