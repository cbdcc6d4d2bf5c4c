/*
 * Builds every state path by joining fixed names onto the root, without touching the filesystem,
 * and creates the migrations, inbox and outbox directories.
 */
#include "store/layout.h"

#include "common/files.h"

namespace zandrel::store {

std::string Layout::database() const { return join_path(root, "state.sqlite"); }
std::string Layout::podman_tmp() const { return join_path(root, "podman-tmp"); }
std::string Layout::migrations() const { return join_path(root, "migrations"); }
std::string Layout::inbox() const { return join_path(root, "inbox"); }
std::string Layout::outbox() const { return join_path(root, "outbox"); }

std::string Layout::migration(const std::string& operation_id) const { return join_path(migrations(), operation_id); }
// Nested one level below migrations, in .tmp, rather than beside the per-operation directories
// that migration() returns.
std::string Layout::migration_tmp(const std::string& operation_id) const {
  return join_path(join_path(migrations(), ".tmp"), operation_id);
}
std::string Layout::inbox_entry(const std::string& name) const { return join_path(inbox(), name); }
std::string Layout::outbox_entry(const std::string& name) const { return join_path(outbox(), name); }

// The first failure stops the sequence, so any directory after it is left uncreated.
Status prepare_directories(const Layout& layout) {
  ZANDREL_TRY(create_private_dir(layout.migrations()));
  ZANDREL_TRY(create_private_dir(layout.inbox()));
  return create_private_dir(layout.outbox());
}

}  // namespace zandrel::store
