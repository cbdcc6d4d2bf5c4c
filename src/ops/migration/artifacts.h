#pragma once
// Re-hashing the artifacts a checkpoint preserved, against the digests that
// were recorded for them.

#include "common/json.h"
#include "common/result.h"
#include "store/layout.h"

#include <optional>
#include <string>

namespace zandrel::migration {

// The artifact check object of <migrations>/<operation_id>/: whether the
// archive is present, its digest, whether the archive and the manifest hash
// to the expected digests (false when no expectation is given), and whether
// the dump log still hashes to the digest the expected manifest records for
// it (the manifest binds the dump log, so editing either is seen).
Result<json> verify_artifacts(const store::Layout& layout, const std::string& operation_id,
                              const std::optional<std::string>& expected_archive_sha256,
                              const std::optional<std::string>& expected_manifest_sha256);

}  // namespace zandrel::migration
