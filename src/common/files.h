#pragma once
// Paths and file-system helpers with the daemon's own semantics: relative
// paths are used verbatim, an empty parent is "already there", and every
// system error names the call and the path.

#include "common/result.h"

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace zandrel {

// "<strerror> (os error N)".
std::string os_error_text(int err);
// "<what> '<path>': <strerror> (os error N)".
Error os_error(std::string_view what, std::string_view path, int err);

// b when a is empty; a + b when a ends with "/"; else a + "/" + b.
std::string join_path(std::string_view a, std::string_view b);
// The parent of a path: nullopt for "/" and "", "" for a bare file name.
std::optional<std::string> parent_of(std::string_view path);

// Creates `path` and any missing ancestors with `mode` (umask applied); an
// existing directory is accepted unchanged. An empty path is the working
// directory and exists.
Status create_dir_all(const std::string& path, mode_t mode = 0777);
// Creates `path` as a private directory (mode exactly 0700; missing
// ancestors as create_dir_all makes them). An existing directory is accepted
// and narrowed to 0700. A directory this call created is synced into its
// parent, so that its name survives a crash before anything relies on it.
Status create_private_dir(const std::string& path);
// The path made absolute against the working directory (the state directory
// may be given relative; a program started elsewhere needs it whole).
Result<std::string> absolute_path(const std::string& path);
// Sets the permission bits exactly (set-id and sticky bits cleared).
Status set_mode(const std::string& path, mode_t mode);
// Makes a directory's entries durable (after a rename or creation in it).
Status sync_dir(const std::string& path);
// Removes everything inside `path` without following symbolic links.
Status empty_dir(const std::string& path);
// The names in a directory other than "." and "..", in the order the file
// system gives them; errors as "read directory <path>: <reason>".
Result<std::vector<std::string>> dir_entries(const std::string& path);
// What a read of an open file gave: its first bytes, and the errno of the
// read that failed (0 when it reached the end of the file or the limit).
struct ReadBytes {
  std::string bytes;
  int error = 0;
};
// Reads from `fd` until the end of the file or `limit` bytes, retrying an
// interrupted read. A caller that must tell a file of exactly its bound from
// a larger one asks for one byte more than the bound.
ReadBytes read_at_most(int fd, std::size_t limit);
// Reads a whole file.
Result<std::string> read_file(const std::string& path);
// A whole file as UTF-8 text without leading and trailing whitespace;
// nullopt when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_trimmed(const std::string& path);

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying short writes and EINTR.
Status write_all(int fd, std::string_view data, std::string_view what);

}  // namespace zandrel
