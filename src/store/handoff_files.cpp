/*
 * Reads, copies, hashes and publishes the files exchanged with another host, and makes the private
 * directories that hold them. open_untrusted is the one gate for inbound bytes. read_untrusted and
 * copy_untrusted both take its descriptor, so the type check and the later read see the same file.
 * read_document adds a directory check and JSON parsing on top of read_untrusted. The path probes
 * use lstat, so a final link counts as not regular rather than being followed. publish_text calls
 * holds_digest first, so a file that already matches is left as it is.
 */
#include "store/handoff_files.h"

#include "common/files.h"
#include "common/text.h"
#include "host/sha256.h"
#include "store/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zandrel::store {
namespace {

// One error text for links, FIFOs, directories and devices, so every refusal reads the same
// whichever check caught it.
std::string not_regular(const std::string& path) { return lossy_utf8(path) + " is not a regular file"; }

// Opened without following a link and without blocking (a FIFO would
// otherwise hold the request thread for ever) and checked on the
// descriptor, so that what is read is what was checked. An invalid
// descriptor: the file is absent.
Result<Fd> open_untrusted(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // An empty Fd, not an error: callers treat an invalid descriptor as an absent file.
    if (errno == ENOENT) return Fd();
    // O_NOFOLLOW fails with ELOOP when the final component is a symbolic link, so a link gets the
    // same message as any other non-regular file.
    if (errno == ELOOP) return error(not_regular(path));
    return os_error("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error("inspect", path, errno);
  if (!S_ISREG(st.st_mode)) return error(not_regular(path));
  return fd;
}

}  // namespace

// Read to one byte past the limit: the bytes checked are the bytes used.
Result<std::optional<std::string>> read_untrusted(const std::string& path, std::uint64_t limit) {
  ZANDREL_ASSIGN(Fd fd, open_untrusted(path));
  if (!fd.valid()) return std::optional<std::string>();
  // Example: with limit 65536 this asks for 65537 bytes. Getting all of them proves the file is
  // too large without a second lookup by path.
  ReadBytes read = read_at_most(fd.get(), limit + 1);
  if (read.error != 0) return os_error("read", path, read.error);
  if (read.bytes.size() > limit) return error(lossy_utf8(path) + " exceeds " + std::to_string(limit) + " bytes");
  return std::optional<std::string>(std::move(read.bytes));
}

Result<std::uint64_t> copy_untrusted(const std::string& source, const std::string& target) {
  ZANDREL_ASSIGN(Fd fd, open_untrusted(source));
  // Unlike read_untrusted, absence is an error here, reported as ENOENT so the text matches a
  // failed open.
  if (!fd.valid()) return os_error("open", source, ENOENT);
  return copy_private_from(fd.get(), source, target);
}

Result<std::optional<std::string>> digest_if_present(const std::string& path) {
  auto probe = regular_file(path);
  // A probe error, such as a link or a directory at the path, becomes nullopt rather than being
  // returned.
  if (!probe || !probe->exists) return std::optional<std::string>();
  ZANDREL_ASSIGN(std::string digest, host::sha256(path));
  return std::optional<std::string>(std::move(digest));
}

Result<bool> holds_digest(const std::string& path, const std::string& sha256) {
  ZANDREL_ASSIGN(FileProbe probe, regular_file(path));
  if (!probe.exists) return false;
  ZANDREL_ASSIGN(std::string found, host::sha256(path));
  return found == sha256;
}

Result<bool> publish_text(const std::string& path, std::string_view text, const std::string& sha256) {
  // Checked first so that a file that already matches is never rewritten.
  ZANDREL_ASSIGN(bool kept, holds_digest(path, sha256));
  if (kept) return true;
  ZANDREL_TRY(write_private(path, text));
  ZANDREL_ASSIGN(std::string written, host::sha256(path));
  // The file is hashed again after writing instead of trusting `text`, so true means the bytes on
  // disk match the recorded digest.
  return written == sha256;
}

Status private_dir(const std::string& path) {
  struct stat st {};
  // lstat: a link under the directory's name is reported as not a directory rather than followed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return error(lossy_utf8(path) + " is not a directory");
  } else if (errno != ENOENT) {
    return os_error("inspect", path, errno);
  } else {
    if (::mkdir(path.c_str(), 0700) != 0) return os_error("create directory", path, errno);
    const auto parent = parent_of(path);
    ZANDREL_TRY(sync_dir(parent.value_or("")));
  }
  // This runs for a directory that was found as well, so one found with wider bits is narrowed to
  // 0700.
  return set_mode(path, 0700);
}

Result<FileProbe> regular_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileProbe{};
    return os_error("inspect", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return error(not_regular(path));
  return FileProbe{true, static_cast<std::uint64_t>(st.st_size)};
}

Result<std::optional<Document>> read_document(const std::string& dir, const std::string& name) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    // A missing directory means no document yet, the same result as a missing file.
    if (errno == ENOENT) return std::optional<Document>();
    return os_error("inspect", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return error(lossy_utf8(dir) + " is not a directory");
  const std::string path = join_path(dir, name);
  // kDocumentLimit bounds the bytes before parsing, so an oversized file is refused without being
  // parsed.
  ZANDREL_ASSIGN(std::optional<std::string> bytes, read_untrusted(path, kDocumentLimit));
  if (!bytes) return std::optional<Document>();
  auto value = parse_json(*bytes);
  if (!value) return error(lossy_utf8(path) + " is not valid JSON: " + value.error().message);
  if (!value->is_object()) return error(lossy_utf8(path) + " is not a JSON object");
  // The raw bytes are kept beside the parsed value, so what gets hashed is exactly what was
  // parsed.
  return std::optional<Document>(Document{std::move(*bytes), std::move(value).value()});
}

}  // namespace zandrel::store
