#pragma once
// The reference transport between two hosts' state directories: the
// source's outbox/<id>/ into the destination's inbox/<id>/, and the
// destination's outcome back into the source's inbox/<id>/. What travels is
// copied into a temporary folder beside its final name and renamed into
// place only once complete, so a daemon never sees a half-copied folder;
// a copy that failed half way is resumed by the next one.
//
// Copies are made by rsync (over ssh when the destination is a named remote
// host), or by the operator's own command: run by /bin/sh with the folder to
// copy from as $1 and the folder to fill as $2 (each written "host:path"
// when it lies on a remote host).

#include "common/result.h"
#include "ctl/link.h"

#include <string>

namespace zandrel::ctl {

struct Transport {
  std::string source_state;       // the source daemon's state directory, on this machine
  std::string destination_state;  // the destination daemon's, on `destination_host` when it is named
  std::string destination_host;   // empty: the destination's state directory is reachable here
  DaemonLink destination;         // runs the final rename on a remote destination
  std::string command;            // empty: rsync
};

// The temporary name a folder is filled under, beside its final name.
std::string partial_name(const std::string& authorization_id);

struct Carried {
  bool already_there = false;  // the final folder existed: nothing was copied
  std::string where;           // the final folder
};

// Carries the handoff; rsync's progress goes to this process's standard output.
Result<Carried> carry_handoff(const Transport& t, const std::string& authorization_id);
// Carries outcome.json back to the source.
Result<Carried> carry_outcome(const Transport& t, const std::string& authorization_id);

}  // namespace zandrel::ctl
