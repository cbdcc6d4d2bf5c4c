/*
 * Rebuilds the outbox check from an authorization's stored result. The outbox entry directory
 * comes from the layout, and each published file is hashed where it lies. That hash is compared
 * with the digest the result recorded for it. recorded_digest walks a nested key path to fetch
 * those digests, and check_file hashes one path and reports presence, digest and match.
 */
#include "ops/transfer/outbox_check.h"

#include "common/clock.h"
#include "common/files.h"
#include "store/artifacts.h"
#include "store/handoff_files.h"

#include <optional>

namespace zandrel::transfer {
namespace {

// Follows the keys in order from the result. For example, {"handoff", "archive", "sha256"} reads
// result.handoff.archive.sha256. Returns nullopt when any key is missing or the final value is not
// a string.
std::optional<std::string> recorded_digest(const json& result, std::initializer_list<const char*> path) {
  const json* at = &result;
  for (const char* key : path) {
    at = member(*at, key);
    if (!at) return std::nullopt;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

Result<json> check_file(const std::string& path, const std::optional<std::string>& expected) {
  // A path that cannot be probed, or is not a regular file, is not the
  // published file.
  ZANDREL_ASSIGN(std::optional<std::string> digest, store::digest_if_present(path));
  if (!digest) return json{{"present", false}, {"sha256", nullptr}, {"matches", false}};
  // An absent expected digest never matches, so a file that exists but has no recorded hash
  // reports matches false.
  const bool matches = expected && *expected == *digest;
  return json{{"present", true}, {"sha256", *digest}, {"matches", matches}};
}

}  // namespace

Result<json> verify_outbox(const store::Layout& layout, const json& authorize_result) {
  auto authorization_id = string_member(authorize_result, "authorization_id");
  if (!authorization_id) return error("Missing authorization_id");
  const std::string dir = layout.outbox_entry(*authorization_id);
  // The archive and manifest digests sit under handoff in the result, while the handoff's own
  // digest is at the top level.
  struct Published {
    const char* name;
    std::optional<std::string> expected;
  } published[] = {
      {store::kArchiveFile, recorded_digest(authorize_result, {"handoff", "archive", "sha256"})},
      {store::kManifestFile, recorded_digest(authorize_result, {"handoff", "manifest", "sha256"})},
      {store::kHandoffFile, recorded_digest(authorize_result, {"handoff_sha256"})},
  };
  json files = json::object();
  for (const auto& file : published) {
    // A failure to probe any one file aborts the whole check rather than being reported for that
    // file.
    ZANDREL_ASSIGN(files[file.name], check_file(join_path(dir, file.name), file.expected));
  }
  // observed_at records when these hashes were taken, since a later check may see different files.
  return json{{"observed_at", now()}, {"outbox_directory", dir}, {"files", std::move(files)}};
}

}  // namespace zandrel::transfer
