#include "host/du.h"

#include "common/process.h"
#include "common/text.h"
#include "host/commands.h"
#include "host/paths.h"

namespace zandrel::host {

std::uint64_t parse_directory_bytes(std::string_view du_output) {
  const std::string text = lossy_utf8(du_output);
  const auto words = split_whitespace(text);
  if (words.empty()) return 0;
  auto bytes = parse_u64(words.front());  // an optional "+", then digits
  return bytes ? *bytes : 0;
}

std::uint64_t directory_bytes(const std::string& path) {
  Command du(kDu, du_bytes(path));
  du.stderr_sink = Sink::discard;
  auto done = run(du);
  // The exit status is not judged: du reports what it could count.
  return done ? parse_directory_bytes(done->out) : 0;
}

}  // namespace zandrel::host
