// zandreld: the host daemon. Configuration comes from the environment only.

#include "api/config.h"
#include "api/server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main() {
  // A peer that goes away mid-reply, or a child that exits before reading
  // its input, must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  zandrel::Error fatal = zandrel::api::run(zandrel::api::read_config());
  std::fprintf(stderr, "Error: %s\n", fatal.debug().c_str());
  return 1;
}
