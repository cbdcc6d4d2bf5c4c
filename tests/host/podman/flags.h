// Command-line flags parsed as Podman's cobra parses them: long flags as
// "--name value" or "--name=value", short ones as "-n value", "-nvalue" or in
// groups of booleans ("-ka"), booleans with an optional "=true"/"=false",
// flags anywhere among the arguments until "--", and an unknown flag refused
// with the text and exit status Podman gives.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::testhost::podman {

struct FlagSpec {
  std::string name;    // long name without "--"
  char shorthand = 0;  // 0: none
  bool takes_value = false;
  bool repeatable = false;  // a string slice: every occurrence is kept
};

struct ParsedFlags {
  std::map<std::string, std::vector<std::string>> values;  // by long name, in order given
  std::vector<std::string> positional;

  bool has(const std::string& name) const { return values.count(name) != 0; }
  // The last value given (a boolean reads "true" or "false").
  std::string value(const std::string& name, const std::string& fallback = "") const;
  bool enabled(const std::string& name) const { return value(name, "false") == "true"; }
};

// The first of `names` given a value other than false or empty, if any: for
// the options a simulated command refuses because it does not act on them.
std::optional<std::string> first_given(const ParsedFlags& flags, const std::vector<std::string>& names);

// Parses `args` of the command `command_path` ("container checkpoint"). On a
// parse error prints Podman's two lines ("Error: unknown flag: --x" and "See
// 'podman <command_path> --help'") and returns nothing; the command then
// exits with 125.
std::optional<ParsedFlags> parse_flags(const std::vector<std::string>& args, const std::vector<FlagSpec>& specs,
                                       const std::string& command_path);

}  // namespace zandrel::testhost::podman
