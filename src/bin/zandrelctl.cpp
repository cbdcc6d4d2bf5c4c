// zandrelctl: sends one request to the local zandreld and prints the reply.
// `zandrelctl --help` says how; the operations it lists come from the
// daemon's own registry, so the text cannot drift from what the daemon takes.

#include "api/client.h"
#include "api/config.h"
#include "common/json.h"
#include "ctl/destination_check.h"
#include "ctl/migrate.h"
#include "ctl/prune_observations.h"
#include "ctl/verify_handoff.h"
#include "ops/registry.h"

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using zandrel::json;

// This text goes to standard error on a usage fault and to standard output as the head of --help.
constexpr const char* kSynopsis =
    "usage: zandrelctl [--compact] OPERATION [key=value ...]\n"
    "       zandrelctl [--compact] --json REQUEST\n"
    "       zandrelctl [--compact] -      (the request read from standard input)\n"
    "       zandrelctl migrate NAME UNIVERSE_UUID DESTINATION [options]   (see zandrelctl migrate --help)\n"
    "       zandrelctl check-destination UNIVERSE_UUID IMAGE_ID\n"
    "       zandrelctl verify-handoff DIR\n"
    "       zandrelctl prune-observations [--older-than AGE] [--keep ROWS] [--state-dir DIR] [--batch ROWS]\n"
    "       zandrelctl --help\n";

// Status 2 is the exit code the help text gives for a wrong command line.
int usage() {
  std::cerr << kSynopsis << "See zandrelctl --help.\n";
  return 2;
}

int help() {
  std::cout << kSynopsis
            << "\n"
               "Sends one JSON request to zandreld on the socket $ZANDREL_SOCKET (default /run/zandrel/api.sock)\n"
               "and prints the daemon's reply, pretty (or on one line with --compact).\n"
               "\n"
               "With OPERATION, the request is {\"operation\": OPERATION} plus one member per key=value; a value\n"
               "is taken as JSON when it parses as JSON (observe_seconds=2, command='[\"/bin/sleep\",\"60\"]'),\n"
               "else as a string (operation_id=op-1).\n"
               "\n"
               "Operations, with the members each reads. Journaled ones (*) also need operation_id (1-80 ASCII\n"
               "letters, digits or hyphens, chosen by the client: the same ID replays or resumes the same\n"
               "request), universe_uuid and authorization_ref; members in brackets are optional.\n";
  // Each line is two spaces, the name, " *" for journaled operations, then the fields padded to
  // column 36. For example, "  identity" is 10 characters, so 26 spaces follow; a line already 36
  // characters or longer gets a single space.
  for (const zandrel::journal::Operation* op : zandrel::ops::operations()) {
    std::string line = "  " + std::string(op->name) + (op->journaled ? " *" : "");
    if (!op->fields.empty())
      line += std::string(line.size() < 36 ? 36 - line.size() : 1, ' ') + std::string(op->fields);
    std::cout << line << "\n";
  }
  std::cout
      << "\n"
         "`zandrelctl capabilities` prints each operation's contract in the daemon's own words.\n"
         "\n"
         "`zandrelctl verify-handoff DIR` checks a handoff folder and its archive, manifest and outcome offline.\n"
         "\n"
         "Exit status: 0 when the reply says \"ok\": true; 1 when it does not; 2 when the daemon cannot be\n"
         "reached, its reply cannot be read, or the command line is wrong.\n";
  return 0;
}

std::string socket_path() {
  const char* value = std::getenv("ZANDREL_SOCKET");
  // Only an unset variable falls back to the default; an empty value is used as the path as it
  // stands.
  return value ? value : zandrel::api::kDefaultSocket;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help is recognised only in first position, so "--compact --help" is refused as an unknown
  // option below.
  if (!args.empty() && (args.front() == "--help" || args.front() == "-h")) return help();
  bool compact = false;
  if (!args.empty() && args.front() == "--compact") {
    compact = true;
    args.erase(args.begin());
  }
  if (args.empty()) return usage();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // The subcommands are checked before the option test and get the remaining arguments unchanged.
  // A leading --compact has no effect on them.
  if (args[0] == "migrate") return zandrel::ctl::migrate_main(rest, std::cout, std::cerr);
  if (args[0] == "check-destination") return zandrel::ctl::check_destination_main(rest, std::cout, std::cerr);
  if (args[0] == "prune-observations") return zandrel::ctl::prune_observations_main(rest, std::cout, std::cerr);
  if (args[0] == "verify-handoff") return zandrel::ctl::verify_handoff_main(rest, std::cout, std::cerr);
  // No operation begins with "-": anything of that shape but the known forms
  // is a mistyped option, refused here rather than sent as an operation.
  if (args[0] != "--json" && args[0] != "-" && args[0].rfind('-', 0) == 0) {
    std::cerr << "zandrelctl: unknown option '" << args[0] << "'\n";
    return usage();
  }

  std::string request_text;
  if (args[0] == "--json") {
    if (args.size() != 2) return usage();
    request_text = args[1];
  } else if (args[0] == "-") {
    if (args.size() != 1) return usage();
    // Reads standard input to end of file. Trailing line feeds are stripped below.
    request_text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    json request = {{"operation", args[0]}};
    for (std::size_t i = 1; i < args.size(); ++i) {
      auto eq = args[i].find('=');
      // An argument with no "=", or one starting with "=", is a usage fault.
      if (eq == std::string::npos || eq == 0) return usage();
      std::string key = args[i].substr(0, eq), value = args[i].substr(eq + 1);
      auto parsed = zandrel::parse_json(value);
      // Values that parse as JSON, such as 2, true or an array, keep their type, while op-1 fails
      // to parse and stays a string. A repeated key keeps its last value, and a key named
      // operation replaces the name given first.
      request[key] = parsed ? *parsed : json(value);
    }
    request_text = zandrel::dump_compact(request);
  }
  // The daemon reads exactly one line.
  while (!request_text.empty() && (request_text.back() == '\n' || request_text.back() == '\r')) request_text.pop_back();
  // A line feed inside the text, as in pretty-printed JSON, would end the daemon's line early.
  // Such text is therefore parsed and dumped on one line. Text without a line feed is sent
  // unchecked, and the daemon judges it.
  if (request_text.find('\n') != std::string::npos) {
    auto parsed = zandrel::parse_json(request_text);
    if (!parsed) {
      std::cerr << "zandrelctl: the request is not one JSON value: " << parsed.error().message << "\n";
      return 2;
    }
    request_text = zandrel::dump_compact(*parsed);
  }

  const std::string path = socket_path();
  auto reply = zandrel::api::round_trip(path, request_text);
  if (!reply) {
    std::cerr << "zandrelctl: cannot reach zandreld: " << reply.error().message << "\n";
    return 2;
  }
  auto parsed = zandrel::parse_json(*reply);
  if (!parsed) {
    // The reply is printed raw so the operator can see what came back.
    std::cerr << "zandrelctl: unreadable reply: " << *reply << "\n";
    return 2;
  }
  // Both printers replace invalid UTF-8 rather than throw, so an odd byte in the reply still gets
  // printed.
  std::cout << (compact ? zandrel::dump_compact_lossy(*parsed) + "\n"
                        : parsed->dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  const json* ok = zandrel::member(*parsed, "ok");
  // Only a boolean true for ok gives status 0. A missing or non-boolean ok gives 1.
  return ok && ok->is_boolean() && ok->get<bool>() ? 0 : 1;
}
