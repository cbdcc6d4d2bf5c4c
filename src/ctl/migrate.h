#pragma once
// `zandrelctl migrate`: the whole road of a running universe from a source
// daemon to a destination daemon, one line per step. Every state-changing
// step has an operation ID derived from the migration's name, so running
// the same command again after any interruption replays what was verified
// and resumes what was not; read-only checks are asked afresh on every run.
// A step starts only once the one before it verified.

#include "common/result.h"
#include "ctl/link.h"
#include "ctl/transport.h"

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace zandrel::ctl {

// Longest migration name: the longest operation ID derived from it stays
// within the 80 characters an operation ID may have.
inline constexpr std::size_t kMaxNameLength = 48;

struct MigrateOptions {
  std::string name;      // the migration's name: operation IDs are derived from it
  std::string universe;  // the universe UUID
  DaemonLink source, destination;
  Transport transport;
  std::string authorization_ref;
  bool retire = false;   // also remove the source's stopped container once transferred
  bool dry_run = false;  // the checks before the checkpoint only
};

// The operation ID of a step of migration `name` ("<name>-checkpoint", ...).
std::string step_operation_id(const std::string& name, const char* step);

Result<MigrateOptions> parse_migrate(const std::vector<std::string>& args);

// 0 when the universe runs on the destination (or, with dry_run, when both
// hosts would take it); 1 when a step failed or refused; 2 on a wrong
// command line.
int migrate(const MigrateOptions& options, std::ostream& out);
int migrate_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

extern const char* const kMigrateUsage;

}  // namespace zandrel::ctl
