// A stand-in for the daemon in the fixture's own tests. It behaves like the
// daemon where the fixture depends on it (environment, ready line, one request
// line per connection, one reply line) and otherwise runs what it is asked:
//   {"argv": ["/usr/bin/podman", "ps"]}  ->  {"code": 0, "out": "...", "err": "..."}
//   {"read": "/etc/machine-id"}          ->  {"text": "..."}
//   {"exit": 3}                          ->  exits with 3 (after replying)
//   {"append": "/path", "text": "x"}     ->  the text appended, then fsync: {"synced": true}
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

static std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

static json run(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {{"code", -1}};
  pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::string text_out = drain(out[0]);  // small outputs only: stdout first is fine here
  std::string text_err = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {{"code", code}, {"out", text_out}, {"err", text_err}};
}

int main() {
  const char* socket_env = std::getenv("ZANDREL_SOCKET");
  std::string path = socket_env ? socket_env : "/run/zandrel/api.sock";
  int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(server, 16) != 0) {
    std::fprintf(stderr, "Error: cannot listen on %s\n", path.c_str());
    return 1;
  }
  std::fprintf(stderr, "Zandrel local API ready: %s\n", path.c_str());
  std::fflush(stderr);
  for (;;) {
    int conn = ::accept(server, nullptr, nullptr);
    if (conn < 0) continue;
    std::string line;
    char c;
    while (::read(conn, &c, 1) == 1 && c != '\n') line += c;
    json request = json::parse(line, nullptr, false);
    json reply;
    int exit_code = -1;
    if (request.is_object() && request.contains("argv")) {
      reply = run(request["argv"].get<std::vector<std::string>>());
    } else if (request.is_object() && request.contains("read")) {
      std::ifstream in(request["read"].get<std::string>());
      std::stringstream text;
      text << in.rdbuf();
      reply = {{"text", text.str()}};
    } else if (request.is_object() && request.contains("append")) {
      const std::string text = request.value("text", std::string());
      int fd = ::open(request["append"].get<std::string>().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      bool synced =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      reply = {{"synced", synced}};
    } else if (request.is_object() && request.contains("exit")) {
      exit_code = request["exit"].get<int>();
      reply = {{"exiting", exit_code}};
    } else {
      reply = {{"error", "Invalid JSON"}, {"ok", false}};
    }
    std::string text = reply.dump() + "\n";
    ssize_t ignored = ::write(conn, text.data(), text.size());
    (void)ignored;
    ::close(conn);
    if (exit_code >= 0) return exit_code;
  }
}
