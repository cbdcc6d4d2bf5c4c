/*
 * Client half of one API exchange. round_trip opens a Unix stream socket to the daemon and writes
 * the request line plus a line feed. It then reads until the daemon closes and returns everything
 * read.
 */
#include "api/client.h"

#include "common/files.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zandrel::api {

Result<std::string> round_trip(const std::string& socket_path, const std::string& line) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL left by zeroing addr, so a path of exactly its
  // size is refused.
  if (socket_path.size() >= sizeof addr.sun_path) return error("Socket path '" + socket_path + "' is too long");
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return os_error("create socket for", socket_path, errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return os_error("connect to", socket_path, errno);
  std::string out = line + "\n";
  std::string_view rest(out);
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a peer that closed early into an error return instead of SIGPIPE; EINTR
    // retries the send.
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the daemon may answer before reading everything
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string reply;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the daemon closed the connection; a read error also ends the loop, returning what
    // arrived so far.
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

}  // namespace zandrel::api
