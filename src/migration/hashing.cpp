#include "migration/hashing.h"

#include "common/host.h"
#include "common/process.h"
#include "common/text.h"

#include <unistd.h>

#include <cerrno>

namespace zandrel::migration {
namespace {

Result<std::string> first_word(const std::string& out) {
  ZANDREL_ASSIGN(std::string text, strict_utf8(out));
  auto words = split_whitespace(text);
  if (words.empty()) return error("Empty sha256sum output");
  return std::string(words.front());
}

Result<std::string> read_all(Fd& pipe) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error("read sha256sum output: " + os_error_text(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::string> sha256(const std::string& path) {
  Command cmd(host::kSha256sum, {"--", path});
  ZANDREL_ASSIGN(Completed done, run(cmd));
  if (!done.status.success()) return error("sha256sum failed for " + lossy_utf8(path));
  return first_word(done.out);
}

Result<std::string> sha256_bytes(std::string_view bytes) {
  Command cmd(host::kSha256sum);
  cmd.stdin_mode = Stdin::pipe;
  cmd.stderr_sink = Sink::discard;
  ZANDREL_ASSIGN(Child child, spawn(cmd));
  if (!child.stdin_pipe.valid()) return error("sha256sum input unavailable");
  // The tool prints nothing before its input ends, so writing everything
  // first and reading afterwards cannot stall on a full pipe. A short write
  // is an error: a digest of part of the bytes must never be returned.
  ZANDREL_TRY(write_all(child.stdin_pipe.get(), bytes, "sha256sum input"));
  child.stdin_pipe.reset();
  ZANDREL_ASSIGN(std::string out, read_all(child.stdout_pipe));
  ZANDREL_ASSIGN(WaitStatus status, child.wait());
  if (!status.success()) return error("sha256sum failed");
  return first_word(out);
}

}  // namespace zandrel::migration
