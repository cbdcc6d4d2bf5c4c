/*
 * Implements the file primitives the simulators share. These are an exclusive flock held for an
 * object's lifetime and whole-file reads. Writes either replace a file atomically through a
 * temporary sibling plus rename, or rewrite it while keeping its inode. JSON reads fall back to a
 * given value on missing or unparsable input, and read_config and write_json_atomic build on
 * these.
 */
#include "common/control_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace zandrel::testhost::sim {

FileLock::FileLock(const std::filesystem::path& path) {
  // O_CREAT makes the lock file on first use. If the open fails, the object stays unheld.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  // flock is retried only when a signal interrupted the blocking wait. Any other error closes the
  // descriptor and leaves held() false.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

static bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  // Loops over short writes. EINTR retries, and any other error fails the whole write.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_text_atomic(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path tmp = path;
  // The PID suffix keeps writers in different processes off each other's temporary file. Because
  // rename stays within the same directory, it replaces path atomically.
  tmp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  // close is checked as well. On any failure the temporary file is unlinked and path is left
  // untouched.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool overwrite_in_place(const std::filesystem::path& path, const std::string& text) {
  // O_TRUNC on an existing file keeps its inode, which a bind mount over that file requires.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  return (::close(fd) == 0) && ok;
}

nlohmann::json read_json(const std::filesystem::path& path, nlohmann::json fallback) {
  auto text = read_text(path);
  if (!text) return fallback;
  // With exceptions disabled, invalid text comes back as a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return fallback;
  return parsed;
}

bool write_json_atomic(const std::filesystem::path& path, const nlohmann::json& value) {
  return write_text_atomic(path, value.dump(2) + "\n");
}

nlohmann::json read_config(const std::filesystem::path& control_dir) {
  auto config = read_json(control_dir / kConfigFile, nlohmann::json::object());
  // A valid document that is not an object, such as an array, is also replaced by an empty object.
  return config.is_object() ? config : nlohmann::json::object();
}

}  // namespace zandrel::testhost::sim
