/*
 * Computes SHA-256 digests by running sha256sum, either over a file named by its path or over
 * bytes written to its standard input. Both paths hand the tool's output to digest_from_output,
 * which checks and extracts the first word. Any failure to start, write, read or wait, and any
 * nonzero exit, becomes an error rather than a digest.
 */
#include "host/sha256.h"

#include "common/process.h"
#include "common/text.h"
#include "host/commands.h"
#include "host/paths.h"

#include <unistd.h>

#include <cerrno>

namespace zandrel::host {
namespace {

constexpr std::size_t kDigestLength = 64;

// Reads the pipe until end of file, retrying any read interrupted by a signal.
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

Result<std::string> digest_from_output(std::string_view output, const std::optional<std::string>& subject) {
  // Output that is not valid UTF-8 is refused before any word is looked at.
  ZANDREL_ASSIGN(std::string text, strict_utf8(output));
  auto words = split_whitespace(text);
  if (words.empty()) return error("Empty sha256sum output");
  std::string_view digest = words.front();
  // Only one leading backslash is dropped, so a word starting with two keeps one and then fails
  // the hex check.
  if (starts_with(digest, "\\")) digest.remove_prefix(1);
  if (!is_lower_hex(digest, kDigestLength))
    return error("sha256sum printed no digest" + (subject ? " for " + *subject : std::string()) + ": " +
                 double_quoted(words.front()));
  return std::string(digest);
}

Result<std::string> sha256(const std::string& path) {
  Command cmd(kSha256sum, sha256_file(path));
  ZANDREL_ASSIGN(Completed done, run(cmd));
  if (!done.status.success()) return error("sha256sum failed for " + lossy_utf8(path));
  return digest_from_output(done.out, lossy_utf8(path));
}

Result<std::string> sha256_bytes(std::string_view bytes) {
  Command cmd(kSha256sum);
  cmd.stdin_mode = Stdin::pipe;
  cmd.stderr_sink = Sink::discard;
  ZANDREL_ASSIGN(Child child, spawn(cmd));
  if (!child.stdin_pipe.valid()) return error("sha256sum input unavailable");
  // The tool prints nothing before its input ends, so writing everything
  // first and reading afterwards cannot stall on a full pipe. A short write
  // is an error: a digest of part of the bytes must never be returned.
  ZANDREL_TRY(write_all(child.stdin_pipe.get(), bytes, "sha256sum input"));
  // Closing the input is what lets sha256sum see end of input and print its digest; reading before
  // this would wait forever.
  child.stdin_pipe.reset();
  ZANDREL_ASSIGN(std::string out, read_all(child.stdout_pipe));
  ZANDREL_ASSIGN(WaitStatus status, child.wait());
  if (!status.success()) return error("sha256sum failed");
  return digest_from_output(out, std::nullopt);
}

}  // namespace zandrel::host
