#include "ops/transfer/retire.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/clock.h"
#include "host/commands.h"
#include "host/container_state.h"
#include "host/podman.h"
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

// The answer for a container removed now or by this operation's interrupted
// attempt: whether Podman's own checkpoint files went with it.
Removal removed(const json& static_dir) {
  return Removal{"removed", static_dir.is_string() ? json(gone(static_dir.get<std::string>())) : json(nullptr)};
}

// After `rm`, the container must be gone under the universe's name and under
// any other; an inspection that cannot say what holds the name proves
// nothing.
Status gone_after_removal(const journal::Context& ctx, const std::string& universe, const std::string& container_id) {
  ZANDREL_ASSIGN(universe::Lookup by_name, ctx.podman.inspect(host::container_name(universe)));
  bool present = by_name && (by_name->is_null() || string_member(*by_name, "Id") == container_id);
  if (!present) {
    ZANDREL_ASSIGN(present, listed(ctx.podman, container_id));
  }
  if (present) return error("The source container is still present after removal");
  return ok_status();
}

// Removes the reserved container, which `removable` judged the stopped
// checkpoint the transfer handed over. The removal is recorded before Podman
// is asked for it.
Result<Removal> remove_reserved(const journal::Context& ctx, const journal::Attempt& attempt, const json& observed,
                                const store::Reservation& held) {
  ZANDREL_TRY(removable(observed, held));
  const auto static_dir = string_member(observed, "StaticDir");
  const json kept = static_dir ? json(*static_dir) : json(nullptr);
  ZANDREL_TRY(
      store::merge_state(ctx.db, attempt.universe_uuid, "transferred",
                         json{{kRetirementRemovalKey, removal_record(held.container_id, attempt.operation_id, kept)}}));
  ZANDREL_TRY(ctx.podman.call(host::kPodmanActionBound, host::podman_args::rm(held.container_id)));
  ZANDREL_TRY(gone_after_removal(ctx, attempt.universe_uuid, held.container_id));
  return removed(kept);
}

// No container holds the universe's name: the reserved one must not be
// anywhere else either. It is this operation's removal when an interrupted
// attempt of it recorded one; otherwise there was nothing to remove.
Result<Removal> already_absent(const journal::Context& ctx, const journal::Attempt& attempt,
                               const store::Reservation& held) {
  ZANDREL_ASSIGN(bool elsewhere, listed(ctx.podman, held.container_id));
  if (elsewhere)
    return not_retired("The reserved source container exists under another name; nothing was removed", held);
  if (auto own = own_removal(held.detail_value(), held.container_id, attempt.operation_id))
    return removed(member_or_null(*own, "static_dir"));
  return Removal{"none_already_absent", nullptr};
}

}  // namespace

Result<json> retire(const journal::Context& ctx, const journal::Attempt& attempt, const AuthorizationRequest& request,
                    const universe::Lookup& inspection) {
  const std::string& universe = attempt.universe_uuid;
  const std::string& id = request.authorization_id;
  ZANDREL_ASSIGN(auto held, store::reservation(ctx.db, universe));
  ZANDREL_ASSIGN(auto authorization, store::authorization_by(ctx.db, store::AuthorizationKey::authorization_id, id));
  ZANDREL_TRY(retirable(held, authorization, universe, id));

  ZANDREL_ASSIGN(Removal removal,
                 inspection ? remove_reserved(ctx, attempt, *inspection, *held) : already_absent(ctx, attempt, *held));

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
