// zandrelctl: sends one request to the local zandreld and prints the reply.
//
//   zandrelctl [--compact] OPERATION [key=value ...]   values are JSON when they
//                                                      parse as JSON, else strings
//   zandrelctl [--compact] --json '{"operation": ...}'
//   zandrelctl [--compact] -                           the request from standard input
//
// The socket is $ZANDREL_SOCKET, or /run/zandrel/api.sock. Exits 0 when the
// reply says ok, 1 when it does not, 2 on a usage or connection error.

#include "api/client.h"
#include "api/config.h"
#include "common/json.h"

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using zandrel::json;

int usage() {
  std::cerr << "usage: zandrelctl [--compact] OPERATION [key=value ...]\n"
               "       zandrelctl [--compact] --json REQUEST\n"
               "       zandrelctl [--compact] -      (request read from standard input)\n";
  return 2;
}

std::string socket_path() {
  const char* value = std::getenv("ZANDREL_SOCKET");
  return value ? value : zandrel::api::kDefaultSocket;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool compact = false;
  if (!args.empty() && args.front() == "--compact") {
    compact = true;
    args.erase(args.begin());
  }
  if (args.empty()) return usage();

  std::string request_text;
  if (args[0] == "--json") {
    if (args.size() != 2) return usage();
    request_text = args[1];
  } else if (args[0] == "-") {
    if (args.size() != 1) return usage();
    request_text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    json request = {{"operation", args[0]}};
    for (std::size_t i = 1; i < args.size(); ++i) {
      auto eq = args[i].find('=');
      if (eq == std::string::npos || eq == 0) return usage();
      std::string key = args[i].substr(0, eq), value = args[i].substr(eq + 1);
      auto parsed = zandrel::parse_json(value);
      request[key] = parsed ? *parsed : json(value);
    }
    request_text = zandrel::dump_compact(request);
  }
  // The daemon reads exactly one line.
  while (!request_text.empty() && (request_text.back() == '\n' || request_text.back() == '\r'))
    request_text.pop_back();
  if (request_text.find('\n') != std::string::npos) {
    auto parsed = zandrel::parse_json(request_text);
    if (!parsed) {
      std::cerr << "zandrelctl: the request is not one JSON value: " << parsed.error().message << "\n";
      return 2;
    }
    request_text = zandrel::dump_compact(*parsed);
  }

  const std::string path = socket_path();
  auto reply = zandrel::api::round_trip(path, request_text);
  if (!reply) {
    std::cerr << "zandrelctl: cannot reach zandreld: " << reply.error().message << "\n";
    return 2;
  }
  auto parsed = zandrel::parse_json(*reply);
  if (!parsed) {
    std::cerr << "zandrelctl: unreadable reply: " << *reply << "\n";
    return 2;
  }
  std::cout << (compact ? zandrel::dump_compact_lossy(*parsed) + "\n" : parsed->dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  const json* ok = zandrel::member(*parsed, "ok");
  return ok && ok->is_boolean() && ok->get<bool>() ? 0 : 1;
}
