/*
 * Creates the inbox and outbox directories below a state directory and keeps their paths in
 * process-wide slots that the getters read. A getter returns an error until prepare has set its
 * slot, and if the inbox step fails the outbox is never attempted.
 */
#include "transfer/roots.h"

#include "common/files.h"

#include <optional>

namespace zandrel::transfer {
namespace {
std::optional<std::string> inbox_root, outbox_root;

Status prepare_one(const std::string& state_dir, const char* name, std::optional<std::string>& slot) {
  std::string path = join_path(state_dir, name);
  ZANDREL_TRY(create_dir_all(path));
  ZANDREL_TRY(set_mode(path, 0700));
  // The mode is reset on every call, but the path is kept from the first call only, so a later
  // state directory is created yet never returned.
  if (!slot) slot = path;
  return ok_status();
}
}  // namespace

Status prepare(const std::string& state_dir) {
  ZANDREL_TRY(prepare_one(state_dir, "inbox", inbox_root));
  return prepare_one(state_dir, "outbox", outbox_root);
}

Result<std::string> inbox_dir() {
  if (!inbox_root) return error("Inbox directory not prepared");
  return *inbox_root;
}

Result<std::string> outbox_dir() {
  if (!outbox_root) return error("Outbox directory not prepared");
  return *outbox_root;
}

Result<std::string> inbox(const std::string& name) {
  ZANDREL_ASSIGN(std::string root, inbox_dir());
  return join_path(root, name);
}

}  // namespace zandrel::transfer
