/*
 * Implements the path and file helpers declared in files.h. Path work is pure string handling:
 * join_path and parent_of never touch the disk. create_dir_all recurses through parent_of until it
 * reaches an empty parent or "/". create_private_dir builds on it, then narrows the mode and syncs
 * the parent. Reads go through read_at_most. Each system failure is reported through os_error, so
 * the message names the operation, the path and the errno text.
 */
#include "common/files.h"

#include "common/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace zandrel {

std::string os_error_text(int err) {
  return lossy_utf8(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Error os_error(std::string_view what, std::string_view path, int err) {
  return error(std::string(what) + " '" + lossy_utf8(path) + "': " + os_error_text(err));
}

// Examples: ("a", "b") gives "a/b", and ("a/", "b") gives "a/b"; a leading slash in b is kept, so
// ("a", "/b") gives "a//b".
std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

// Traces: "a/b//" loses its trailing slashes and yields "a"; "/x" and "//x" both yield "/"; a bare
// "x" has no slash and yields the empty string, which callers treat as the working directory.
std::optional<std::string> parent_of(std::string_view path) {
  // Trailing separators do not name a component.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

Status create_dir_all(const std::string& path, mode_t mode) {
  if (path.empty()) return ok_status();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok_status();
    return os_error("create directory", path, EEXIST);
  }
  // The recursion stops at an empty parent (a bare name) or at nullopt ("/"), so each ancestor is
  // checked before the child is made.
  if (auto parent = parent_of(path); parent && !parent->empty()) ZANDREL_TRY(create_dir_all(*parent, mode));
  // EEXIST from mkdir is accepted without checking the type again, so a directory created by
  // someone else between the stat and the mkdir is not an error.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return os_error("create directory", path, errno);
  return ok_status();
}

Result<std::string> absolute_path(const std::string& path) {
  // A relative path such as "state" becomes "<cwd>/state"; dots are not resolved. A working
  // directory longer than the 4096-byte buffer makes getcwd fail, and that failure is returned as
  // the error.
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return error("working directory: " + os_error_text(errno));
  return join_path(buf, path);
}

Status create_private_dir(const std::string& path) {
  const auto parent = parent_of(path);
  if (parent && !parent->empty()) ZANDREL_TRY(create_dir_all(*parent));
  // mkdir's mode is narrowed by the umask, which is why set_mode follows and sets exactly 0700,
  // both for a fresh directory and for an existing one.
  bool created = ::mkdir(path.c_str(), 0700) == 0;
  if (!created) {
    if (errno != EEXIST) return os_error("create directory", path, errno);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return os_error("inspect", path, errno);
    if (!S_ISDIR(st.st_mode)) return os_error("create directory", path, EEXIST);
  }
  ZANDREL_TRY(set_mode(path, 0700));
  // A parent that is empty or absent becomes "", which sync_dir opens as ".".
  if (created) ZANDREL_TRY(sync_dir(parent.value_or("")));
  return ok_status();
}

Status set_mode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return os_error("set permissions of", path, errno);
  return ok_status();
}

Status sync_dir(const std::string& path) {
  Fd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return os_error("open directory", path, errno);
  if (::fsync(fd.get()) != 0) return os_error("sync directory", path, errno);
  return ok_status();
}

Status empty_dir(const std::string& path) {
  std::error_code ec;
  // Both the constructor and increment report through ec, so a failure ends the loop, and the
  // check after the loop reports it.
  for (auto it = std::filesystem::directory_iterator(path, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    // remove_all does not follow symbolic links: a link is removed, not its target.
    std::filesystem::remove_all(it->path(), ec);
    // The first entry that cannot be removed ends the call, so the entries after it stay in place.
    if (ec) return error("remove '" + lossy_utf8(it->path().native()) + "': " + ec.message());
  }
  if (ec) return error("read directory '" + lossy_utf8(path) + "': " + ec.message());
  return ok_status();
}

Result<std::vector<std::string>> dir_entries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return os_error("read directory", path, errno);
  std::vector<std::string> names;
  int failure = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      failure = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (failure != 0) return os_error("read directory", path, failure);
  return names;
}

// Each read asks for the smaller of 64 KiB and what remains. With a limit of 100000, the reads ask
// for 65536 and then 34464. On a failure, the bytes read so far are returned together with the
// errno.
ReadBytes read_at_most(int fd, std::size_t limit) {
  ReadBytes read;
  char buf[65536];
  while (read.bytes.size() < limit) {
    const std::size_t want = std::min<std::size_t>(sizeof buf, limit - read.bytes.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read.error = errno;
      break;
    }
    if (n == 0) break;
    read.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return read;
}

Result<std::string> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error("open", path, errno);
  // SIZE_MAX as the limit means only end of file or a read error stops the loop.
  ReadBytes read = read_at_most(fd.get(), SIZE_MAX);
  if (read.error != 0) return os_error("read", path, read.error);
  return std::move(read.bytes);
}

std::optional<std::string> read_trimmed(const std::string& path) {
  auto bytes = read_file(path);
  // A read error and invalid UTF-8 both give nullopt, so the caller cannot tell them apart.
  if (!bytes || utf8_error(*bytes)) return std::nullopt;
  return std::string(trim(*bytes));
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // The descriptor held until now is closed by reset before o's descriptor is taken over; o is
  // left holding -1.
  if (this != &o) reset(o.release());
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) {
  // A descriptor is closed only when it is valid; the result of close is not checked.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status write_all(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error("write " + std::string(what) + ": " + os_error_text(errno));
    }
    // A short write keeps the unwritten tail, and the loop writes it on the next pass.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

}  // namespace zandrel
