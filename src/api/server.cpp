#include "api/server.h"

#include "api/handle.h"
#include "common/files.h"
#include "host/podman.h"
#include "store/state.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zandrel::api {
namespace {

std::string framing_reply(const char* text) { return dump_compact(json{{"error", text}, {"ok", false}}); }

Result<Fd> listen_on(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path))
    return error("Socket path '" + path + "' is longer than " + std::to_string(sizeof(addr.sun_path) - 1) + " bytes");
  std::memcpy(addr.sun_path, path.data(), path.size());

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return os_error("create socket for", path, errno);
  // The socket file is born private and made 0600 before anyone can
  // connect: the API is unauthenticated beyond file permissions.
  mode_t previous = ::umask(0177);
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  int bind_errno = errno;
  ::umask(previous);
  if (bound != 0) {
    Error failed = os_error("bind socket", path, bind_errno);
    // The daemon never removes a socket file it finds: it may be another
    // daemon's. The operator decides.
    if (bind_errno == EADDRINUSE)
      failed.message +=
          "; a socket file is already there (left by an earlier run, or another daemon's): remove it "
          "if no daemon answers on it";
    return failed;
  }
  ZANDREL_TRY(set_mode(path, 0600));
  if (::listen(fd.get(), INT32_MAX) != 0) return os_error("listen on", path, errno);
  return fd;
}

void write_reply(int fd, std::string line) {
  line.push_back('\n');
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the peer is gone or too slow: nothing more to do
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

Status set_timeouts(int fd) {
  timeval tv{2, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return error("set connection timeouts: " + os_error_text(errno));
  return ok_status();
}

}  // namespace

std::string serve_connection(int fd, const std::function<std::string(const json&)>& dispatch) {
  std::string line;
  char chunk[kMaxRequestBytes + 1];
  for (;;) {
    // Peek at what has arrived, then take exactly the bytes up to the line
    // feed: nothing after it is consumed, in two calls instead of one a byte.
    ssize_t seen = ::recv(fd, chunk, sizeof chunk, MSG_PEEK);
    if (seen < 0) return framing_reply(kRequestTimeout);
    if (seen == 0) return framing_reply(kIncompleteRequest);
    const void* feed = std::memchr(chunk, '\n', static_cast<std::size_t>(seen));
    const std::size_t wanted =
        feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - chunk) + 1 : static_cast<std::size_t>(seen);
    ssize_t got = ::read(fd, chunk, wanted);
    if (got < 0) return framing_reply(kRequestTimeout);
    if (got == 0) return framing_reply(kIncompleteRequest);
    const std::size_t taken = static_cast<std::size_t>(got);
    const bool complete = chunk[taken - 1] == '\n';
    line.append(chunk, complete ? taken - 1 : taken);
    if (line.size() > kMaxRequestBytes) return framing_reply(kRequestTooLarge);
    if (complete) break;
  }
  auto request = parse_json(line);
  if (!request) return framing_reply(kInvalidJson);
  return dispatch(*request);
}

Error run(const Config& config) {
  auto opened = store::open_state(config.state_dir);
  if (!opened) return std::move(opened).error();
  store::State state = std::move(opened).value();
  if (auto s = set_mode(config.state_dir, 0700); !s) return s.error();
  const host::Podman podman(state.layout.podman_tmp());
  // Whatever Podman left in its scratch directory belongs to no request now.
  if (auto s = podman.empty_scratch(); !s) return s.error();
  const journal::Context ctx{state.db, state.layout, podman};

  auto parent = parent_of(config.socket_path);
  if (!parent) return error("Invalid socket path");
  if (auto s = create_dir_all(*parent); !s) return s.error();
  auto listener = listen_on(config.socket_path);
  if (!listener) return std::move(listener).error();

  std::string ready = "Zandrel local API ready: " + config.socket_path + "\n";
  (void)write_all(STDERR_FILENO, ready, "ready line");

  const auto dispatch = [&ctx](const json& request) { return answer(ctx, request); };
  for (;;) {
    int conn = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR) continue;  // a signal interrupted the wait; nothing failed
      return error("accept on '" + config.socket_path + "': " + os_error_text(errno));
    }
    Fd connection(conn);
    if (auto s = set_timeouts(connection.get()); !s) return s.error();
    write_reply(connection.get(), serve_connection(connection.get(), dispatch));
  }
}

}  // namespace zandrel::api
