#include "store/private_files.h"

#include "common/files.h"
#include "common/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zandrel::store {
namespace {

// A stale partial file left by a crash may carry other permission bits, and
// a planted symbolic link under the partial name must never be written
// through: refuse links and set the mode on the open file itself.
Result<Fd> open_partial(const std::string& partial) {
  Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return os_error("open", partial, errno);
  if (::fchmod(fd.get(), 0600) != 0) return os_error("set permissions of", partial, errno);
  return fd;
}

// The file's content and its name must both survive a crash before anything
// in the database can point at them: sync the file, rename it, then sync the
// directory that holds the new name.
Status commit_partial(Fd& fd, const std::string& partial, const std::string& path) {
  if (::fsync(fd.get()) != 0) return os_error("sync", partial, errno);
  fd.reset();
  if (::rename(partial.c_str(), path.c_str()) != 0) return os_error("rename", partial, errno);
  auto dir = parent_of(path);
  return sync_dir(dir ? *dir : std::string());
}

// Bytes copied between two requests to start writing the copy out. The copy
// must be on disk before it is renamed into place; asking for the writes as
// the copy goes lets the disk work while the rest is copied, so the final
// sync finds little left to wait for.
constexpr std::size_t kWritebackPiece = std::size_t{16} << 20;

// Starts writing out what was copied since `started` once a piece is
// complete. Only a request: the sync before the rename is what makes the copy
// durable, and it reports any write error, so a refused request changes
// nothing.
void start_writeback(int to, std::uint64_t copied, std::uint64_t& started) {
  if (copied - started < kWritebackPiece) return;
  (void)::sync_file_range(to, static_cast<off_t>(started), static_cast<off_t>(copied - started), SYNC_FILE_RANGE_WRITE);
  started = copied;
}

Status copy_contents(int from, int to, const std::string& source, std::uint64_t& copied) {
  bool kernel_copy = true;
  std::uint64_t writeback_started = 0;
  char buf[65536];
  for (;;) {
    ssize_t n;
    if (kernel_copy) {
      n = ::copy_file_range(from, nullptr, to, nullptr, kWritebackPiece, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernel_copy = false;  // not supported between these files: copy through user space
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error("copy", source, errno);
    } else {
      n = ::read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error("read", source, errno);
      if (n > 0) ZANDREL_TRY(write_all(to, std::string_view(buf, static_cast<std::size_t>(n)), "copy of " + source));
    }
    if (n == 0) return ok_status();
    copied += static_cast<std::uint64_t>(n);
    start_writeback(to, copied, writeback_started);
  }
}

Result<std::string> read_head(const std::string& path, int extra_flags) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
  if (!fd.valid()) return os_error("open", path, errno);
  // One byte beyond the limit decides the truncation from the open file
  // itself; a second lookup by path could see another or a grown file.
  ReadBytes read = read_at_most(fd.get(), kReadLimit + 1);
  if (read.error != 0) return os_error("read", path, read.error);
  std::string data = std::move(read.bytes);
  if (data.size() > kReadLimit) {
    data.resize(kReadLimit);
    data.append(kTruncationMarker);
  }
  return data;
}

}  // namespace

std::string partial_name(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = path.substr(name_at);
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::string(path) + ".partial-write";
  return std::string(path.substr(0, name_at + dot + 1)) + "partial-write";
}

Status write_private(const std::string& path, std::string_view bytes) {
  const std::string partial = partial_name(path);
  ZANDREL_ASSIGN(Fd fd, open_partial(partial));
  std::string what = "'";  // built in steps: GCC's bounds check misreads "'" + temporary
  what += lossy_utf8(partial);
  what += "'";
  ZANDREL_TRY(write_all(fd.get(), bytes, what));
  return commit_partial(fd, partial, path);
}

Result<std::uint64_t> copy_private(const std::string& source, const std::string& target) {
  Fd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from.valid()) return os_error("open", source, errno);
  return copy_private_from(from.get(), source, target);
}

Result<std::uint64_t> copy_private_from(int from, const std::string& source, const std::string& target) {
  const std::string partial = partial_name(target);
  ZANDREL_ASSIGN(Fd to, open_partial(partial));
  std::uint64_t copied = 0;
  ZANDREL_TRY(copy_contents(from, to.get(), source, copied));
  ZANDREL_TRY(commit_partial(to, partial, target));
  return copied;
}

Result<Fd> create_new_private(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return os_error("create", path, errno);
  if (::fchmod(fd.get(), 0600) != 0) return os_error("set permissions of", path, errno);
  return fd;
}

Result<std::string> read_bounded(const std::string& path) { return read_head(path, 0); }

Result<std::string> read_bounded_nofollow(const std::string& path) { return read_head(path, O_NOFOLLOW); }

std::string tail(std::string_view bytes) {
  std::string text = lossy_utf8(bytes);
  if (text.size() <= kTailBytes) return text;
  std::size_t start = text.size() - kTailBytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

}  // namespace zandrel::store
