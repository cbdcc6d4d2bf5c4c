// zandreld: the host daemon. Configuration comes from the environment only.

#include "api/config.h"
#include "api/server.h"
#include "common/json.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  // A peer that goes away mid-reply, or a child that exits before reading
  // its input, must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  zandrel::Error fatal = zandrel::api::run(zandrel::api::read_config());
  // One line an operator can act on: what failed, on which path, and the
  // system's reason, as the message says it.
  std::string line = "Error: " + fatal.message;
  if (fatal.details) line += " (details: " + zandrel::dump_compact_lossy(*fatal.details) + ")";
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}
