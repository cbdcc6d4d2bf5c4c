// The command line of `zandrelctl migrate`.

#include "api/config.h"
#include "common/text.h"
#include "ctl/migrate.h"
#include "journal/request_fields.h"

#include <cstdlib>
#include <map>
#include <ostream>

namespace zandrel::ctl {

// Printed by migrate_main on --help or -h and after every parse error; it restates the defaults
// parse_migrate applies, so a change to one should be mirrored in the other.
const char* const kMigrateUsage =
    "usage: zandrelctl migrate NAME UNIVERSE_UUID DESTINATION [options]\n"
    "\n"
    "Moves a running universe from the source daemon to the destination daemon: preflight on both\n"
    "sides, checkpoint, authorization, transport of the handoff, destination preflight, restore,\n"
    "transport of the outcome back, completion and (with --retire) retirement of the source's\n"
    "container. Each state-changing request's operation ID is NAME-<step> (NAME: 1-48 letters,\n"
    "digits or hyphens), so running the same command again after any interruption replays what was\n"
    "verified and resumes what was not. A restore the destination holds as failed without any\n"
    "container is aborted and the transfer authorized anew (at most 3 attempts, IDs NAME-<step>-2, -3).\n"
    "\n"
    "DESTINATION, one of:\n"
    "  --destination-host HOST        run zandrelctl there through ssh; copy with rsync over ssh\n"
    "  --destination-command PREFIX   run zandrelctl there through PREFIX (words split at blanks, e.g.\n"
    "                                 'ssh -p 2222 host'); the state directories are reachable here\n"
    "  --destination-socket PATH      the destination daemon's socket on this machine\n"
    "Options:\n"
    "  --destination-state DIR        the destination daemon's state directory (default /var/lib/zandrel)\n"
    "  --source-socket PATH           the source daemon's socket (default $ZANDREL_SOCKET, else\n"
    "                                 /run/zandrel/api.sock)\n"
    "  --source-command PREFIX        reach the source daemon through PREFIX instead\n"
    "  --source-state DIR             the source daemon's state directory (default $ZANDREL_STATE_DIR,\n"
    "                                 else /var/lib/zandrel)\n"
    "  --remote-zandrelctl PATH       zandrelctl as PREFIX runs it (default zandrelctl)\n"
    "  --transport COMMAND            copy with COMMAND instead of rsync: /bin/sh runs it with the folder\n"
    "                                 to copy from as $1 and the folder to fill as $2 (host:path when on\n"
    "                                 a remote host); it is renamed into place once the copy succeeded\n"
    "  --authorization-ref TEXT       recorded with every request (default 'zandrelctl migrate NAME')\n"
    "  --retire                       remove the source's stopped container once the transfer completed\n"
    "  --dry-run                      the checks before the checkpoint only\n"
    "\n"
    "Exit status: 0 when the universe runs on the destination (with --dry-run: when both hosts would\n"
    "take it), 1 when a step failed or was refused (the step, the daemon's answer and what the hosts\n"
    "permit next are printed), 2 on a wrong command line.\n";

namespace {

// An unset variable and one set to an empty string both give the fallback, so ZANDREL_SOCKET=
// behaves like no setting.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace

// Defaults are filled first so options override them. The loop makes one pass: the two flags take
// no value, any word not starting with "--" is positional, and every other "--" word consumes the
// next argument as its value, even if that argument starts with "--". Name, UUID and destination
// checks run only after the loop, so an unknown or valueless option is reported before them.
Result<MigrateOptions> parse_migrate(const std::vector<std::string>& args) {
  MigrateOptions o;
  o.source.socket = env_or("ZANDREL_SOCKET", api::kDefaultSocket);
  o.transport.source_state = env_or("ZANDREL_STATE_DIR", api::kDefaultStateDir);
  // The destination state directory has no environment override, unlike the source's.
  o.transport.destination_state = api::kDefaultStateDir;
  std::vector<std::string> positional;
  std::string remote_ctl = "zandrelctl";
  // Each destination option adds one, so giving --destination-host twice is refused even with the
  // same host.
  int destinations = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--retire") {
      o.retire = true;
      continue;
    }
    if (a == "--dry-run") {
      o.dry_run = true;
      continue;
    }
    // rfind at position 0 is a prefix test; a lone "-" or "-h" here becomes a positional word.
    if (a.rfind("--", 0) != 0) {
      positional.push_back(a);
      continue;
    }
    // An option that needs a value cannot come last on the line.
    if (i + 1 >= args.size()) return error("option " + a + " needs a value");
    const std::string& v = args[++i];
    if (a == "--destination-host") {
      o.transport.destination_host = v;
      // Sets the transport's host as well, and reaches the daemon by running ssh HOST in front of
      // the remote zandrelctl.
      o.destination.prefix = {"ssh", v};
      ++destinations;
    } else if (a == "--destination-command") {
      // A value made only of blanks splits into no words and is refused.
      o.destination.prefix = words(v);
      if (o.destination.prefix.empty()) return error("--destination-command is empty");
      ++destinations;
    } else if (a == "--destination-socket") {
      o.destination.socket = v;
      ++destinations;
    } else if (a == "--destination-state") {
      o.transport.destination_state = v;
    } else if (a == "--source-socket") {
      o.source.socket = v;
    } else if (a == "--source-command") {
      o.source.prefix = words(v);
      if (o.source.prefix.empty()) return error("--source-command is empty");
    } else if (a == "--source-state") {
      o.transport.source_state = v;
    } else if (a == "--remote-zandrelctl") {
      remote_ctl = v;
    } else if (a == "--transport") {
      o.transport.command = v;
    } else if (a == "--authorization-ref") {
      o.authorization_ref = v;
    } else {
      return error("unknown option " + a);
    }
  }
  // One word or three words are refused alike.
  if (positional.size() != 2) return error("expected NAME and UNIVERSE_UUID");
  o.name = positional[0];
  o.universe = positional[1];
  // The 48-character bound is kMaxNameLength, which keeps every derived operation ID within 80
  // characters.
  if (o.name.empty() || o.name.size() > kMaxNameLength || !journal::token_form(o.name))
    return error("NAME must be 1-48 ASCII letters, digits or hyphens");
  if (!is_uuid_text(o.universe)) return error("UNIVERSE_UUID is not a UUID");
  // Zero destination options and several different ones are refused alike.
  if (destinations != 1)
    return error("name the destination once: --destination-host, --destination-command or --destination-socket");
  // For example, name move-1 gives "zandrelctl migrate move-1".
  if (o.authorization_ref.empty()) o.authorization_ref = "zandrelctl migrate " + o.name;
  // Assigned after the loop, so --remote-zandrelctl applies wherever it appears on the line; both
  // links get the same path.
  o.source.remote_ctl = o.destination.remote_ctl = remote_ctl;
  // Copied last, after remote_ctl was set, so the transport's link carries the final prefix,
  // socket and remote_ctl.
  o.transport.destination = o.destination;
  return o;
}

int migrate_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Help is recognised only in first place; later, "--help" swallows the next word as its value
  // and is then refused as an unknown option.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    out << kMigrateUsage;
    return 0;
  }
  auto options = parse_migrate(args);
  if (!options) {
    err << "zandrelctl migrate: " << options.error().message << "\n" << kMigrateUsage;
    // Exit 2 marks a wrong command line; migrate itself returns 0 or 1.
    return 2;
  }
  return migrate(*options, out);
}

}  // namespace zandrel::ctl
