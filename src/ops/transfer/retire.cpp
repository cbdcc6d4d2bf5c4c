#include "ops/transfer/retire.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/clock.h"
#include "host/commands.h"
#include "host/container_state.h"
#include "ops/transfer/retirement_checks.h"
#include "store/authorization.h"
#include "store/reservation.h"

namespace zandrel::transfer {
namespace {

constexpr const char* kRetiredNote =
    "the transferred reservation stays: it refuses generic operations, and create with this universe UUID, on this "
    "host; only a verified restore of a later handoff brings the universe back";

Error not_retired(const std::string& message, const store::Reservation& held) {
  return failure(message, json{{"reservation", held.view()}});
}

Result<bool> listed(const host::Podman& podman, const std::string& container_id) {
  ZANDREL_ASSIGN(json listing, podman.containers());
  return host::listed(listing, container_id);
}

// Whether the path names nothing any more (a link is not followed).
bool gone(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Removal {
  const char* action;
  json checkpoint_files_removed;  // null when Podman named no StaticDir
};

// Removes the reserved container, which `removable` judged the stopped
// checkpoint the transfer handed over.
Result<Removal> remove_reserved(const journal::Context& ctx, const json& observed, const store::Reservation& held) {
  ZANDREL_TRY(removable(observed, held));
  const auto static_dir = string_member(observed, "StaticDir");
  ZANDREL_TRY(ctx.podman.call(host::kPodmanActionBound, host::podman_args::rm(held.container_id)));
  ZANDREL_ASSIGN(bool still_there, listed(ctx.podman, held.container_id));
  if (still_there) return error("The source container is still present after removal");
  return Removal{"removed", static_dir ? json(gone(*static_dir)) : json(nullptr)};
}

}  // namespace

Result<json> retire(const journal::Context& ctx, const journal::Attempt& attempt, const AuthorizationRequest& request,
                    const universe::Lookup& inspection) {
  const std::string& universe = attempt.universe_uuid;
  const std::string& id = request.authorization_id;
  ZANDREL_ASSIGN(auto held, store::reservation(ctx.db, universe));
  ZANDREL_ASSIGN(auto authorization, store::authorization_by(ctx.db, store::AuthorizationKey::authorization_id, id));
  ZANDREL_TRY(retirable(held, authorization, universe, id));

  Removal removal{"none_already_absent", nullptr};
  if (inspection) {
    ZANDREL_ASSIGN(removal, remove_reserved(ctx, *inspection, *held));
  } else {
    ZANDREL_ASSIGN(bool elsewhere, listed(ctx.podman, held->container_id));
    if (elsewhere)
      return not_retired("The reserved source container exists under another name; nothing was removed", *held);
  }

  // The first retirement's record stays; a repeated one only observes.
  if (!member(held->detail_value(), "retired_by_operation"))
    ZANDREL_TRY(store::merge_state(ctx.db, universe, "transferred",
                                   json{{"retired_by_operation", attempt.operation_id},
                                        {"retired_at", now()},
                                        {"retired_container_id", held->container_id}}));

  const std::string evidence = ctx.layout.migration(held->operation_id);
  return json{{"status", "verified"},
              {"operation", "migration_retire_source"},
              {"universe_uuid", universe},
              {"authorization_id", id},
              {"action", removal.action},
              {"container_id", held->container_id},
              {"kept_checkpoint_files_removed", removal.checkpoint_files_removed},
              {"evidence_directory", evidence},
              {"evidence_directory_kept", is_directory(evidence)},
              {"reservation", {{"state", "transferred"}}},
              {"note", kRetiredNote}};
}

}  // namespace zandrel::transfer
