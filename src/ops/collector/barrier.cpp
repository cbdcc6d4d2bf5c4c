/*
 * A test-only pause between a class 2 collection's commit and its verification, driven by control
 * files in a directory named by ZANDREL_TEST_COLLECTOR_BARRIER_DIR. An outside controller writes
 * an arm file for the operation. The collector then publishes a reached marker and polls for a
 * release file before it continues. Every file and the directory must be root-owned and private,
 * and every control must match exactly. Any deviation, or no release within 60 seconds, returns an
 * error, and failed_barrier_evidence turns that error into a record.
 */
#include "ops/collector/barrier.h"

#include "common/files.h"
#include "journal/request_fields.h"
#include "ops/collector/candidate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace zandrel::collector {
namespace {

// Every control file and the reached marker carry this format text, so a file written for another
// purpose never matches.
constexpr const char* kFormat = "zandrel-test-collector-barrier/1";
// The cap applies both to the size reported by lstat and to the bytes actually read.
constexpr std::size_t kMaxControlBytes = 4096;

std::string errno_text() { return os_error_text(errno); }

// nullopt: no entry.
Result<std::optional<json>> secure_control(const std::string& path) {
  // lstat does not follow a symlink, so a link placed at the control path is rejected as not
  // regular. ENOENT yields nullopt, which the release loop treats as not yet released.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<json>();
    return error("cannot inspect " + path + ": " + errno_text());
  }
  if (!S_ISREG(st.st_mode)) return error(path + " is not a non-symlink regular file");
  if (st.st_uid != 0 || (st.st_mode & 07777) != 0600) return error(path + " must be owned by UID 0 with mode 0600");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxControlBytes) return error(path + " exceeds 4096 bytes");
  auto text = read_file(path);
  if (!text) return error("cannot read " + path + ": " + text.error().message);
  // Checked again after reading, so a file that grew between lstat and the read is still refused.
  if (text->size() > kMaxControlBytes) return error(path + " exceeds 4096 bytes");
  auto parsed = parse_json(*text);
  if (!parsed) return error(path + " is not valid JSON: " + parsed.error().message);
  return std::optional<json>(std::move(*parsed));
}

// Requires exactly three members, so a control with any extra member fails even when format,
// operation_id and phase all match.
bool exact(const json& control, const std::string& operation_id, const char* phase) {
  return control.is_object() && control.size() == 3 && control.value("format", json()) == kFormat &&
         control.value("operation_id", json()) == operation_id && control.value("phase", json()) == phase;
}

Status publish_reached(const std::string& dir, const std::string& operation_id, const Target& target) {
  // One marker per operation: if a marker is already present, this run fails instead of
  // overwriting it.
  const std::string path = join_path(dir, "reached-" + operation_id + ".json");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return error("the collector barrier reached marker already exists: " + path);
  // The process ID together with a per-process counter keeps temporary names distinct across
  // concurrent calls in one process and across processes.
  static std::atomic<unsigned> counter{0};
  const std::string temporary = join_path(
      dir, ".reached-" + operation_id + ".json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // O_EXCL refuses an existing temporary and O_NOFOLLOW refuses a symlink, so the marker is
  // written only to a file this call created.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return error("cannot write " + temporary + ": " + errno_text());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // fchmod is needed because the umask may narrow the create mode. The fstat check then requires
  // the process to be running as UID 0.
  if (::fchmod(fd, 0600) != 0 || ::fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0600)
    return error(temporary + " was not created with the required UID 0 and mode 0600");
  const json marker{{"format", kFormat},
                    {"operation_id", operation_id},
                    {"candidate_key", target.key()},
                    {"universe_uuid", target.universe_uuid},
                    {"class", target.class_name},
                    {"phase", "effect_committed_verification_pending"}};
  if (auto written = write_all(fd, dump_document(marker), temporary); !written)
    return error("cannot write " + temporary + ": " + written.error().message);
  // fsync runs before rename so the published name never points at partly written content.
  if (::fsync(fd) != 0) return error("cannot fsync " + temporary + ": " + errno_text());
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return error("cannot atomically publish " + temporary + " as " + path + ": " + errno_text());
  return ok_status();
}

}  // namespace

// armed and reached are null because a failure may occur before or after either step; released is
// false.
json failed_barrier_evidence(const std::string& error_text) {
  return json{
      {"configured", true}, {"armed", nullptr}, {"reached", nullptr}, {"released", false}, {"error", error_text}};
}

Result<std::optional<json>> post_commit_test_barrier(const std::string& operation_id, const Target& target) {
  const char* configured = std::getenv("ZANDREL_TEST_COLLECTOR_BARRIER_DIR");
  // Only class 2 pauses, and only when the variable is set; every other case returns nullopt and
  // continues without delay.
  if (target.class_name != kClassContainerAbsent || !configured) return std::optional<json>();
  const std::string dir = configured;
  // The operation ID is embedded in the control file names, so it must be an exact UUID.
  if (!journal::is_uuid(operation_id)) return error("the collector test barrier requires an exact UUID operation ID");
  if (dir.empty() || dir.front() != '/') return error("the collector barrier directory is not absolute");
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return error("the collector barrier directory cannot be inspected: " + errno_text());
  if (!S_ISDIR(st.st_mode)) return error("the collector barrier path is not a non-symlink directory");
  if (st.st_uid != 0 || (st.st_mode & 07777) != 0700)
    return error("the collector barrier directory must be owned by UID 0 with mode 0700");

  const std::string arm = join_path(dir, "arm-" + operation_id + ".json");
  ZANDREL_ASSIGN(std::optional<json> armed, secure_control(arm));
  // If there is no arm file, the hook is not engaged and no marker is written.
  if (!armed) return std::optional<json>();
  if (!exact(*armed, operation_id, "arm")) return error(arm + " does not contain the exact arm control");
  ZANDREL_TRY(publish_reached(dir, operation_id, target));

  const std::string release = join_path(dir, "release-" + operation_id + ".json");
  // The wait polls every 50 ms up to a 60-second deadline, which is about 1200 reads of the
  // release path.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    ZANDREL_ASSIGN(std::optional<json> released, secure_control(release));
    if (released) {
      // A release file with the wrong content fails immediately instead of waiting for a correct
      // one.
      if (!exact(*released, operation_id, "release"))
        return error(release + " does not contain the exact release control");
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return error("the collector test barrier was not released within 60 seconds");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::optional<json>(json{
      {"armed", true}, {"reached_marker", join_path(dir, "reached-" + operation_id + ".json")}, {"released", true}});
}

}  // namespace zandrel::collector
