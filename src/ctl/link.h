#pragma once
// How zandrelctl reaches a daemon: its socket on this machine, or a command
// prefix (such as "ssh host") that runs zandrelctl where the daemon lives
// and hands it the request on standard input.

#include "common/json.h"
#include "common/process.h"
#include "common/result.h"

#include <string>
#include <vector>

namespace zandrel::ctl {

struct DaemonLink {
  std::string socket;               // used when `prefix` is empty
  std::vector<std::string> prefix;  // its first word is looked up on PATH
  std::string remote_ctl = "zandrelctl";

  bool remote() const { return !prefix.empty(); }
  std::string describe() const;
};

// The words of a prefix given as one text, split at blanks (no shell, no
// quoting: "ssh -p 2222 host").
std::vector<std::string> words(const std::string& text);

// `name` as an absolute path: itself when it holds a slash, else the first
// executable file of that name on PATH.
Result<std::string> program_path(const std::string& name);

// Runs argv (its first word looked up on PATH) through the link's prefix, or
// here when it has none; the input is written to the program's standard input.
Result<Completed> run_there(const DaemonLink& link, std::vector<std::string> argv, const std::string& input = "");

// The daemon's reply to one request (an object with "ok"). Errors: the daemon
// cannot be reached, or its reply is not a JSON object.
Result<json> ask(const DaemonLink& link, const json& request);

}  // namespace zandrel::ctl
