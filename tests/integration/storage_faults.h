// Faults of the storage under a daemon's state, made the way a host makes
// them: a filesystem that runs full, and database files that can no longer be
// written (immutable: root ignores permissions, and writes through
// descriptors opened earlier fail as on a filesystem gone read-only). Reads
// go through the host's own view, as the state may sit on a mount of its own.
#pragma once

#include "fixture/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace zandrel::integration {

// Marks a file immutable (or not again); 0 or the errno of the failure.
inline int set_immutable(const std::filesystem::path& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = 0;
  int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  if (rc == 0) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    rc = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  int saved = rc == 0 ? 0 : errno;
  ::close(fd);
  return saved;
}

// The database files of a host's state made immutable for the life of the
// object (or until `lift`); `error` says why they could not be.
class ReadOnlyDatabase {
 public:
  explicit ReadOnlyDatabase(const testhost::Host& host) {
    for (const char* name : {"state.sqlite", "state.sqlite-wal"})
      files_.push_back(host.seen_inside(host.state_dir() / name));
    for (const auto& f : files_)
      if (int err = set_immutable(f, true); err != 0 && error.empty())
        error = "cannot make " + f.string() + " immutable: " + std::strerror(err);
  }
  ~ReadOnlyDatabase() { lift(); }
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;
  void lift() {
    for (const auto& f : files_) set_immutable(f, false);
  }
  std::string error;

 private:
  std::vector<std::filesystem::path> files_;
};

// A query through the sqlite3 tool inside the host; its output without the
// final line feed.
inline std::string state_sql(testhost::Host& host, const std::string& query) {
  testhost::Host::Run r = host.run_in_host({"/usr/bin/sqlite3", (host.state_dir() / "state.sqlite").string(), query});
  EXPECT_EQ(r.code, 0) << query << ": " << r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// The kinds of small filesystem a state directory can be put on. tmpfs
// does not check the immutable flag on writes through descriptors opened
// earlier, ext4 does: a database made read-only under a running daemon
// needs ext4.
enum class SmallFilesystem { kTmpfs, kExt4 };

// Mounts a small filesystem over the host's state directory (before the
// daemon starts on it); ext4 lives in an image file beside the state.
inline void small_state_filesystem(testhost::Host& host, const std::string& size,
                                   SmallFilesystem kind = SmallFilesystem::kTmpfs) {
  const std::string state = host.state_dir().string();
  ASSERT_EQ(host.run_in_host({"/bin/mkdir", "-p", state}).code, 0);
  std::vector<std::string> mount{"/bin/mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", state};
  if (kind == SmallFilesystem::kExt4) {
    const std::string image = (host.root() / "state.ext4").string();
    testhost::Host::Run made = host.run_in_host(
        {"/bin/sh", "-c",
         "/usr/bin/truncate -s " + size + " " + image + " && /usr/sbin/mkfs.ext4 -q -m 0 -F " + image});
    ASSERT_EQ(made.code, 0) << made.err;
    mount = {"/bin/mount", "-o", "loop", image, state};
  }
  testhost::Host::Run mounted = host.run_in_host(mount);
  ASSERT_EQ(mounted.code, 0) << mounted.err;
}

// Fills the filesystem holding `dir` with a file `dir`/filler until no
// byte is left; its path.
inline std::string fill_filesystem(testhost::Host& host, const std::string& dir) {
  const std::string filler = dir + "/filler";
  testhost::Host::Run filled = host.run_in_host(
      {"/bin/sh", "-c",
       // Large blocks first, then single ones for what a large one no longer fits.
       "/bin/dd if=/dev/zero of=" + filler + " bs=64k 2>/dev/null; /bin/dd if=/dev/zero of=" + filler +
           " bs=512 oflag=append conv=notrunc 2>/dev/null; /bin/sync; /bin/df --output=avail -B1 " + dir});
  EXPECT_NE(filled.out.find(" 0\n"), std::string::npos) << "not full: " << filled.out;
  return filler;
}

// Every line of `before` is still in `after`.
inline void expect_lines_kept(const std::string& before, const std::string& after) {
  std::istringstream rows(before);
  for (std::string row; std::getline(rows, row);) {
    if (!row.empty()) {
      EXPECT_NE(after.find(row), std::string::npos) << "lost or changed: " << row;
    }
  }
}

}  // namespace zandrel::integration
