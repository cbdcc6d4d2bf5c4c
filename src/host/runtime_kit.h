#pragma once
// Asks a runtime tool for a fact (its version, its self-check) in the
// environment the checkpoint runtime runs in.

#include <string>

namespace zandrel::host {

struct CommandText {
  bool succeeded = false;
  // Standard output followed by standard error, decoded leniently and
  // trimmed; the start error's text when the program could not start.
  std::string text;
};

CommandText command_text(const std::string& program, const std::string& argument);

}  // namespace zandrel::host
