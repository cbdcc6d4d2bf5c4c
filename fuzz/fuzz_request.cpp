// The request path as a client drives it: the bytes of one connection go
// through the server's framing (serve_connection) and, when they form a JSON
// value, through handle with its journal and observation log, on a real state
// directory. Every reply must be a well-formed envelope that can be written.
//
// Requests that get past validation reach Podman, so this target runs only
// where /usr/bin/podman is the instant stand-in (fuzz/run.sh binds it in a
// private mount namespace); it refuses to start anywhere else.
#include "api/handle.h"
#include "api/server.h"
#include "common/files.h"
#include "host/podman.h"
#include "journal/operation.h"
#include "store/state.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

using zandrel::json;

// The daemon's state and its Podman layer, held for the whole run as the
// daemon holds them.
zandrel::store::State* state = nullptr;
zandrel::host::Podman* podman = nullptr;

bool podman_is_standin() {
  std::ifstream in("/usr/bin/podman", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find("zandrel-podman-standin") != std::string::npos;
}

void check_envelope(const json& reply) {
  if (!reply.is_object()) __builtin_trap();
  const json* ok = zandrel::member(reply, "ok");
  if (!ok || !ok->is_boolean()) __builtin_trap();
  if (!ok->get<bool>()) {
    const json* error = zandrel::member(reply, "error");
    if (!error || !error->is_string() || error->get_ref<const std::string&>().empty()) __builtin_trap();
  }
  (void)zandrel::dump_compact_lossy(reply);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!podman_is_standin()) {
    std::fprintf(stderr, "fuzz_request: /usr/bin/podman is not the stand-in; run it through fuzz/run.sh\n");
    std::exit(2);
  }
  ::unsetenv("ZANDREL_READ_ONLY");
  char dir[] = "/tmp/zandrel-fuzz-state-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  auto opened = zandrel::store::open_state(dir);
  if (!opened) {
    std::fprintf(stderr, "fuzz_request: %s\n", opened.error().message.c_str());
    std::exit(2);
  }
  state = new zandrel::store::State(std::move(opened).value());
  podman = new zandrel::host::Podman(state->layout.podman_tmp());
  if (!podman->empty_scratch()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::uint64_t runs = 0;
  // The log and the journal only grow; keep the database small.
  if (++runs % 4096 == 0)
    (void)state->db.exec("DELETE FROM observations; DELETE FROM operations; DELETE FROM operation_attempts;");

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // A socket pair's buffer holds far more than the largest request line.
  const std::size_t sent = std::min<std::size_t>(size, 65536);
  if (sent && ::write(fds[1], data, sent) != static_cast<ssize_t>(sent)) std::abort();
  ::shutdown(fds[1], SHUT_WR);
  const std::string line = zandrel::api::serve_connection(fds[0], [](const json& request) {
    return zandrel::api::answer(zandrel::journal::Context{state->db, state->layout, *podman}, request);
  });
  auto parsed = zandrel::parse_json(line);
  if (!parsed) __builtin_trap();  // every reply is one JSON text
  const json reply = std::move(parsed).value();
  ::close(fds[0]);
  ::close(fds[1]);
  check_envelope(reply);
  return 0;
}
