#include "store/artifacts.h"

#include "common/clock.h"
#include "common/files.h"
#include "host/sha256.h"

#include <sys/stat.h>

namespace zandrel::store {
namespace {

// The artifacts are the daemon's own regular files; anything else under
// their names (a link, a directory) is not an artifact.
bool is_regular(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file's digest when it is present.
Result<std::optional<std::string>> digest_if_present(const std::string& path) {
  if (!is_regular(path)) return std::optional<std::string>();
  ZANDREL_ASSIGN(std::string digest, host::sha256(path));
  return std::optional<std::string>(std::move(digest));
}

bool matches(const std::optional<std::string>& actual, const std::optional<std::string>& expected) {
  return actual && expected && *actual == *expected;
}

}  // namespace

Result<json> verify_artifacts(const store::Layout& layout, const std::string& operation_id,
                              const std::optional<std::string>& expected_archive_sha256,
                              const std::optional<std::string>& expected_manifest_sha256) {
  const std::string dir = layout.migration(operation_id);
  ZANDREL_ASSIGN(auto archive, digest_if_present(join_path(dir, kArchiveFile)));
  ZANDREL_ASSIGN(auto manifest, digest_if_present(join_path(dir, kManifestFile)));
  return json{{"observed_at", now()},
              {"archive_present", archive.has_value()},
              {"archive_sha256", archive ? json(*archive) : json(nullptr)},
              {"archive_sha256_matches", matches(archive, expected_archive_sha256)},
              {"manifest_sha256_matches", matches(manifest, expected_manifest_sha256)}};
}

}  // namespace zandrel::store
