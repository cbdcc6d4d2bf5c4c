#include "store/artifacts.h"

#include "common/clock.h"
#include "common/files.h"
#include "host/sha256.h"
#include "store/handoff_files.h"
#include "store/private_files.h"

namespace zandrel::store {
namespace {

bool matches(const std::optional<std::string>& actual, const std::optional<std::string>& expected) {
  return actual && expected && *actual == *expected;
}

// The dump log is the proof that the qualified runtime made the dump, and
// the manifest binds its digest: it matches only when the manifest bytes read
// here are the recorded manifest and the dump log still hashes to the digest
// they name. A manifest that cannot be read or named no digest matches
// nothing.
Result<bool> dump_log_matches(const std::string& dir, const std::optional<std::string>& expected_manifest_sha256) {
  if (!expected_manifest_sha256) return false;
  auto bytes = store::read_bounded_nofollow(join_path(dir, kManifestFile));
  if (!bytes) return false;
  ZANDREL_ASSIGN(std::string manifest_sha256, host::sha256_bytes(*bytes));
  if (manifest_sha256 != *expected_manifest_sha256) return false;
  auto manifest = parse_json(*bytes);
  const json* dump_log = manifest ? member(*manifest, "dump_log") : nullptr;
  const auto recorded = dump_log ? string_member(*dump_log, "sha256") : std::nullopt;
  if (!recorded) return false;
  ZANDREL_ASSIGN(auto actual, digest_if_present(join_path(dir, kDumpLogFile)));
  return matches(actual, recorded);
}

}  // namespace

Result<json> verify_artifacts(const store::Layout& layout, const std::string& operation_id,
                              const std::optional<std::string>& expected_archive_sha256,
                              const std::optional<std::string>& expected_manifest_sha256) {
  const std::string dir = layout.migration(operation_id);
  ZANDREL_ASSIGN(bool dump_log, dump_log_matches(dir, expected_manifest_sha256));
  // The artifacts are the daemon's own regular files: a link or a directory
  // under their names is no artifact, and reads as absent.
  ZANDREL_ASSIGN(auto archive, digest_if_present(join_path(dir, kArchiveFile)));
  ZANDREL_ASSIGN(auto manifest, digest_if_present(join_path(dir, kManifestFile)));
  return json{{"observed_at", now()},
              {"archive_present", archive.has_value()},
              {"archive_sha256", archive ? json(*archive) : json(nullptr)},
              {"archive_sha256_matches", matches(archive, expected_archive_sha256)},
              {"manifest_sha256_matches", matches(manifest, expected_manifest_sha256)},
              {"dump_log_sha256_matches", dump_log}};
}

}  // namespace zandrel::store
