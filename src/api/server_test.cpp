/*
 * Tests serve_connection over a socketpair. The client's bytes are written into one end
 * beforehand, that end is optionally half-closed, and the other end is served with a dispatcher
 * that records the request and returns a fixed ok reply. Whatever can still be read from the
 * served end afterwards shows how much input the request line consumed.
 */
#include "api/server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace zandrel::api {
namespace {

// Serves one connection whose peer sends `bytes` and then closes its side
// (or keeps it open); returns the reply and what the dispatcher saw.
struct Served {
  json reply;
  std::optional<json> dispatched;
  std::string left_unread;
};

Served serve(const std::string& bytes, bool close_after = true) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // A 0.3 s receive timeout makes recv fail when the peer keeps its side open without a line feed.
  // That failure becomes "Request timeout" instead of a hang.
  timeval tv{0, 300000};
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // All input is written before serving, which relies on the socket buffer holding it whole. The
  // largest input here is 4097 bytes.
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Half-closing makes recv return 0 once the data is drained, so input without a line feed yields
  // "Incomplete request".
  if (close_after) ::shutdown(fds[1], SHUT_WR);
  Served s;
  s.reply = parse_json(serve_connection(fds[0], [&](const json& request) {
              s.dispatched = request;
              return std::string(R"({"ok":true})");
            })).value();
  char buf[8192];
  ::shutdown(fds[1], SHUT_WR);
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  if (n > 0) s.left_unread.assign(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::close(fds[1]);
  return s;
}

json framing(const char* text) { return json{{"error", text}, {"ok", false}}; }

TEST(ServeConnection, AnswersFramingFaultsItself) {
  // 4097 spaces with no feed fill the 4097-byte peek buffer, so the line reaches 4097 bytes,
  // exceeds the 4096 limit and is refused as too large. "{} {}" is two values on one line, so it
  // counts as invalid JSON.
  struct Case {
    std::string bytes;
    bool close_after;
    const char* error;
  } cases[] = {
      {"", true, kIncompleteRequest},
      {"{\"operation\":\"identity\"}", true, kIncompleteRequest},
      {"{\"operation\":", false, kRequestTimeout},
      {"\n", true, kInvalidJson},
      {"{} {}\n", true, kInvalidJson},
      {"{\"a\":1\n", true, kInvalidJson},
      {std::string(4097, ' '), false, kRequestTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    Served s = serve(c.bytes, c.close_after);
    EXPECT_EQ(s.reply, framing(c.error));
    EXPECT_FALSE(s.dispatched);
  }
}

TEST(ServeConnection, ParsesALineOfExactlyTheLimit) {
  // One quote, 4094 x's and one quote make exactly 4096 bytes. The size check rejects only lines
  // longer than the limit, so this line is parsed and dispatched.
  std::string body = "\"" + std::string(kMaxRequestBytes - 2, 'x') + "\"";
  ASSERT_EQ(body.size(), kMaxRequestBytes);
  Served s = serve(body + "\n");
  ASSERT_TRUE(s.dispatched);
  EXPECT_EQ(s.dispatched->get<std::string>().size(), kMaxRequestBytes - 2);
}

TEST(ServeConnection, PassesAnyValueAndLeavesWhatFollowsTheLineUnread) {
  // The space and carriage return before the feed stay in the line, and the parser takes them as
  // whitespace. Because read takes bytes only up to the first feed, the second line stays in the
  // socket.
  Served s = serve("[1, 2] \r\n{\"more\":true}\n");
  ASSERT_TRUE(s.dispatched);
  EXPECT_EQ(*s.dispatched, json::array({1, 2}));
  EXPECT_EQ(s.left_unread, "{\"more\":true}\n");
}

}  // namespace
}  // namespace zandrel::api
