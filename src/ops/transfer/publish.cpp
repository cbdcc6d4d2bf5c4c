/*
 * Copies a recorded authorization's archive and manifest from the checkpoint's migration directory
 * into its outbox entry, then writes the handoff text there, and returns the verified
 * authorization result. Each artifact must hash to the digest the handoff recorded for it. A
 * target that already holds that digest is kept, and otherwise the source is copied and re-hashed.
 * The result lists the bytes and digest of each published file, the parsed handoff, and the
 * reservation state read afterwards.
 */
#include "ops/transfer/publish.h"

#include "common/files.h"
#include "host/sha256.h"
#include "ops/transfer/authorize.h"
#include "store/artifacts.h"
#include "store/handoff_files.h"
#include "store/private_files.h"
#include "store/reservation.h"

#include <sys/stat.h>

#include <cerrno>

namespace zandrel::transfer {
namespace {

// stat follows links, so this is the size of the file the path leads to. A failing stat becomes an
// os_error naming the path and errno.
Result<std::uint64_t> size_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error("inspect", path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// Copies one artifact of the checkpoint into the outbox unless a good copy
// is there already; the copy must hash to what the checkpoint recorded.
Result<json> publish_artifact(const std::string& from_dir, const std::string& to_dir, const char* file,
                              const json& recorded, const std::string& authorization_id) {
  // The expected digest comes from the handoff's record for this artifact. A missing sha256 fails
  // before anything is copied.
  const auto expected = string_member(recorded, "sha256");
  if (!expected) return error("The recorded handoff lacks an artifact hash");
  const std::string target = join_path(to_dir, file);
  // Only a target that does not already hold the expected digest is overwritten by a fresh copy.
  ZANDREL_ASSIGN(bool kept, store::holds_digest(target, *expected));
  if (!kept) {
    ZANDREL_TRY(store::copy_private(join_path(from_dir, file), target));
    ZANDREL_ASSIGN(std::string copied, host::sha256(target));
    // The failure carries the authorization ID, so the caller can still find the authorization
    // recorded before publishing.
    if (copied != *expected)
      return failure(std::string("The ") + file + " copied to the outbox hashes to " + copied + ", not the recorded " +
                         *expected + "; the authorization stays recorded and the copy can be retried",
                     json{{"authorization_id", authorization_id}});
  }
  // Mode 0600 is applied to kept copies as well as fresh ones.
  ZANDREL_TRY(set_mode(target, 0600));
  ZANDREL_ASSIGN(std::uint64_t bytes, size_of(target));
  // The reported digest is the recorded one, which either holds_digest or the re-hash has just
  // confirmed for this target.
  return json{{"bytes", bytes}, {"sha256", *expected}};
}

}  // namespace

Result<json> publish(const journal::Context& ctx, const std::string& universe_uuid,
                     const store::Authorization& authorization, bool resumed) {
  // The stored handoff text is parsed for its per-artifact records and its source_container_id.
  ZANDREL_ASSIGN(json handoff, parse_json(authorization.handoff));
  const std::string dir = ctx.layout.outbox_entry(authorization.authorization_id);
  // The outbox entry is created through private_dir before any file is placed in it.
  ZANDREL_TRY(store::private_dir(dir));
  // The artifacts are read from the migration directory named by the checkpoint operation ID, not
  // by this authorization.
  const std::string artifacts = ctx.layout.migration(authorization.checkpoint_operation_id);

  json files = json::object();
  // The archive goes first, then the manifest, and both precede the handoff below. A missing
  // record is passed as an empty object, so publish_artifact refuses it for lacking a hash.
  for (const auto& [file, key] :
       {std::pair{store::kArchiveFile, "archive"}, std::pair{store::kManifestFile, "manifest"}}) {
    const json* recorded = member(handoff, key);
    ZANDREL_ASSIGN(files[file], publish_artifact(artifacts, dir, file, recorded ? *recorded : json::object(),
                                                 authorization.authorization_id));
  }
  const std::string handoff_path = join_path(dir, store::kHandoffFile);
  // publish_text returns false when the written handoff does not hash to the recorded
  // handoff_sha256.
  ZANDREL_ASSIGN(bool published,
                 store::publish_text(handoff_path, authorization.handoff, authorization.handoff_sha256));
  if (!published) return error("The handoff written to the outbox does not hash to the recorded value");
  // bytes is the length of the stored handoff string that was written.
  files[store::kHandoffFile] = json{{"bytes", authorization.handoff.size()}, {"sha256", authorization.handoff_sha256}};

  // The reservation is read after publishing, and its state is null when the universe holds none.
  ZANDREL_ASSIGN(auto held, store::reservation(ctx.db, universe_uuid));
  return json{{"status", "verified"},
              {"operation", "migration_authorize_transfer"},
              {"universe_uuid", universe_uuid},
              {"authorization_id", authorization.authorization_id},
              {"checkpoint_operation_id", authorization.checkpoint_operation_id},
              {"source_container_id", member_or_null(handoff, "source_container_id")},
              {"destination_host_uuid", authorization.destination_host_uuid},
              {"handoff_sha256", authorization.handoff_sha256},
              {"handoff", handoff},
              {"outbox_directory", dir},
              {"files", std::move(files)},
              {"reservation", {{"state", held ? json(held->state) : json(nullptr)}}},
              {"resumed_after_interruption", resumed},
              {"authority", kTransferAuthority}};
}

}  // namespace zandrel::transfer
