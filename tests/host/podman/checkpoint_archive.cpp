/*
 * Builds and reads checkpoint archives by running /usr/bin/tar as a child process. Export creates
 * the target with mode 0600 and sends tar's output into it. Import reads an archive in two passes.
 * archive_runtime and read_archive_config each unpack everything but the checkpoint payload into a
 * fresh temporary directory, parse the dumps as JSON objects, and let TempDir delete that
 * directory when they return. import_checkpoint then unpacks the rest into the container's static
 * directory, leaving out the two dumps. Errors come back as Go-style text built from strerror.
 */
#include "podman/checkpoint_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "common/control_files.h"
#include "common/proc_util.h"
#include "podman/store.h"

namespace zandrel::testhost::podman {

namespace fs = std::filesystem;

namespace {

// The files of a container's directory Podman puts into an archive.
const std::vector<std::string> kArchived = {"artifacts",  "config.dump", "spec.dump", "network.status",
                                            "stats-dump", "ctr.log",     "checkpoint"};
// What the import's first pass leaves out: it only needs the configuration.
const std::vector<std::string> kNotConfiguration = {"checkpoint",      "artifacts",     "stats-dump", "network.status",
                                                    "rootfs-diff.tar", "deleted.files", "ctr.log"};

// Go's texts for system errors are strerror's, starting in lower case.
std::string go_error(int err) {
  std::string text = std::strerror(err);
  // For example, glibc's "No such file or directory" becomes "no such file or directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

int run_tar(const std::vector<std::string>& args, int out_fd) {
  std::vector<std::string> argv = {"/usr/bin/tar"};
  argv.insert(argv.end(), args.begin(), args.end());
  // unpack passes -1 because nothing is captured, while export passes the archive file's
  // descriptor so tar's output lands in the file.
  return sim::run_quietly(argv, out_fd);
}

// Go's os.MkdirTemp("", "checkpoint"): under TMPDIR, which Podman sets to
// /var/tmp when it is unset.
std::optional<fs::path> make_temp_dir(std::string& error) {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so TMPDIR= also falls back to /var/tmp.
  fs::path base = env && *env ? env : "/var/tmp";
  struct stat st {};
  // The base is checked first, so a missing TMPDIR is reported as a stat of the base rather than a
  // mkdir of some candidate name.
  if (::stat(base.c_str(), &st) != 0) {
    error = "stat " + base.string() + ": " + go_error(errno);
    return std::nullopt;
  }
  std::random_device random;
  // Up to 100 random names are tried; only EEXIST moves on to the next name, and any other mkdir
  // error ends the search at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dir = base / ("checkpoint" + std::to_string(random()));
    // Mode 0700 keeps the unpacked configuration private to its owner.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) {
      error = "mkdir " + dir.string() + ": " + go_error(errno);
      return std::nullopt;
    }
  }
  error = "mkdir " + base.string() + ": too many attempts";
  return std::nullopt;
}

class TempDir {
 public:
  explicit TempDir(fs::path path) : path_(std::move(path)) {}
  ~TempDir() {
    std::error_code ignored;
    // Errors are swallowed so the destructor never throws; the whole tree goes, whatever tar
    // unpacked into it.
    fs::remove_all(path_, ignored);
  }
  // Copying is forbidden so two objects never both remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Unpacks `archive` into `dir` without the names in `leave_out`. GNU tar
// recognises the compression itself.
std::optional<std::string> unpack(const std::string& archive, const fs::path& dir,
                                  const std::vector<std::string>& leave_out) {
  // The archive is opened only to get Go's open error text for a missing or unreadable file before
  // tar runs; the descriptor is closed at once.
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "failed to open checkpoint archive " + archive + " for import: open " + archive + ": " + go_error(errno);
  ::close(fd);
  std::vector<std::string> args = {"-x", "-f", archive, "-C", dir.string()};
  for (const auto& name : leave_out) args.push_back("--exclude=" + name);
  // Any nonzero tar status gets this same text, whatever tar's actual reason was.
  if (run_tar(args, -1) != 0) return "unpacking of checkpoint archive " + archive + " failed: unexpected EOF";
  return std::nullopt;
}

std::optional<nlohmann::json> read_json_file(const fs::path& dir, const std::string& name, std::string& error) {
  fs::path file = dir / name;
  auto text = sim::read_text(file);
  if (!text) {
    // Any read failure is reported as a missing file.
    error = "failed to read " + file.string() + ": open " + file.string() + ": no such file or directory";
    return std::nullopt;
  }
  // With exceptions off, bad JSON yields a discarded value; valid JSON that is not an object, such
  // as [], is refused the same way.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    error = "failed to unmarshal " + file.string() + ": invalid character looking for beginning of value";
    return std::nullopt;
  }
  return value;
}

}  // namespace

int create_export_file(const std::string& target, std::string& error) {
  // open's mode applies only when the file is created, so the fchmod below narrows an existing
  // file to 0600 as well.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "creating checkpoint export file \"" + target + "\": open " + target + ": " + go_error(errno);
    return -1;
  }
  ::fchmod(fd, 0600);
  return fd;
}

std::optional<std::string> export_checkpoint(const std::string& container_id, const std::string& target,
                                             const std::string& compression, const std::string& leave_out) {
  std::string error;
  int fd = create_export_file(target, error);
  // The target is created before anything else, so an uncreatable target fails without running
  // tar.
  if (fd < 0) return error;
  const fs::path dir = static_dir(container_id);
  std::vector<std::string> args = {"-c", "-C", dir.string()};
  // Any other value, "none" included, adds no flag, and tar writes uncompressed.
  if (compression == "zstd")
    args.push_back("--zstd");
  else if (compression == "gzip")
    args.push_back("--gzip");
  // Only names that exist are passed, in kArchived's order; an empty leave_out drops nothing
  // because no listed name is empty.
  for (const auto& name : kArchived)
    if (name != leave_out && fs::exists(dir / name)) args.push_back(name);
  int status = run_tar(args, fd);
  ::close(fd);
  // The partly written target is not removed on failure.
  if (status != 0) return "exporting the checkpoint of " + container_id + " failed";
  return std::nullopt;
}

std::pair<std::optional<std::string>, std::string> archive_runtime(const std::string& archive) {
  auto wrap = [&](const std::string& why) {
    return std::make_pair(
        std::optional<std::string>("failed extracting runtime information from " + archive + ": " + why),
        std::string());
  };
  std::string error;
  auto dir = make_temp_dir(error);
  if (!dir) return wrap(error);
  TempDir temp(*dir);
  // Only the dumps and names outside kNotConfiguration are unpacked here; the checkpoint and the
  // logs stay in the archive.
  if (auto failed = unpack(archive, temp.path(), kNotConfiguration)) return wrap(*failed);
  auto config = read_json_file(temp.path(), "config.dump", error);
  if (!config) return wrap(error);
  // A config.dump with no runtime member yields an empty runtime and no error.
  return {std::nullopt, config->value("runtime", std::string())};
}

std::optional<ImportedConfig> read_archive_config(const std::string& archive, std::string& error) {
  auto dir = make_temp_dir(error);
  if (!dir) return std::nullopt;
  TempDir temp(*dir);
  if (auto failed = unpack(archive, temp.path(), kNotConfiguration)) {
    error = *failed;
    return std::nullopt;
  }
  // spec.dump is read first, so when both files are absent the error names spec.dump.
  auto spec = read_json_file(temp.path(), "spec.dump", error);
  if (!spec) return std::nullopt;
  auto config = read_json_file(temp.path(), "config.dump", error);
  if (!config) return std::nullopt;
  return ImportedConfig{*config, *spec};
}

std::optional<std::string> import_checkpoint(const std::string& container_id, const std::string& archive) {
  const fs::path dir = static_dir(container_id);
  std::error_code ec;
  // A failure to create the directory is ignored here and shows up as tar's failure instead.
  fs::create_directories(dir, ec);
  // The dumps are left out so the archive's copies never overwrite the ones already in the
  // directory.
  return unpack(archive, dir, {"config.dump", "spec.dump"});
}

}  // namespace zandrel::testhost::podman
