// The floor of one request: what no implementation of the daemon's protocol
// can avoid. Accepts a connection, reads one line, makes one autocommit insert
// into a WAL SQLite database with SQLite's default settings, writes one line
// and closes. The request benchmark compares the daemon's rate with this.
// With REPLY_BYTES, the reply is a line of that size and the inserted row is
// that reply, as the daemon stores each reply it writes.
//
//   bench_floor SOCKET DATABASE [REPLY_BYTES]
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: bench_floor SOCKET DATABASE [REPLY_BYTES]\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS observations(id INTEGER PRIMARY KEY,"
                   "observed_at INTEGER NOT NULL,operation TEXT NOT NULL,result TEXT NOT NULL);",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "bench_floor: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO observations(observed_at,operation,result) VALUES(?1,'floor',?2)", -1, &insert,
                     nullptr);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4096) != 0) {
    std::perror("bench_floor: bind");
    return 1;
  }
  std::string reply = "{\"ok\":true}\n";
  if (argc == 4) {
    const std::size_t size = std::strtoul(argv[3], nullptr, 10);
    const std::string head = "{\"ok\":true,\"pad\":\"", tail = "\"}\n";
    reply = head + std::string(size > head.size() + tail.size() ? size - head.size() - tail.size() : 0, 'x') + tail;
  }
  const bool store_reply = argc == 4;
  for (;;) {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string line;
    char buf[4097];
    bool complete = false;
    while (!complete && line.size() <= 4096) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
      complete = line.find('\n') != std::string::npos;
    }
    if (complete) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(std::time(nullptr)));
      if (store_reply)
        sqlite3_bind_text(insert, 2, reply.data(), static_cast<int>(reply.size() - 1), SQLITE_TRANSIENT);
      else
        sqlite3_bind_text(insert, 2, line.data(), static_cast<int>(line.find('\n')), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      (void)!::write(conn, reply.data(), reply.size());
    }
    ::close(conn);
  }
}
