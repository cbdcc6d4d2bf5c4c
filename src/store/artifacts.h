#pragma once
// What a checkpoint keeps under migrations/<operation_id>/, and re-hashing
// it against the digests that were recorded for it.

#include "common/json.h"
#include "common/result.h"
#include "store/layout.h"

#include <optional>
#include <string>

namespace zandrel::store {

inline constexpr const char* kArchiveFile = "checkpoint.tar.zst";
inline constexpr const char* kManifestFile = "manifest.json";
inline constexpr const char* kDumpLogFile = "dump.log";

// The artifact check object of <migrations>/<operation_id>/: whether the
// archive is present, its digest, whether the archive and the manifest hash
// to the expected digests (false when no expectation is given), and whether
// the dump log still hashes to the digest the expected manifest records for
// it (the manifest binds the dump log, so editing either is seen).
Result<json> verify_artifacts(const store::Layout& layout, const std::string& operation_id,
                              const std::optional<std::string>& expected_archive_sha256,
                              const std::optional<std::string>& expected_manifest_sha256);

}  // namespace zandrel::store
