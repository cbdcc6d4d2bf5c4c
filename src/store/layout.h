#pragma once
// Where the daemon keeps its state: every path below the state directory,
// fixed once at start and lent to whatever needs one. The root is used
// verbatim (a relative state directory stays relative).

#include "common/result.h"

#include <string>

namespace zandrel::store {

struct Layout {
  std::string root;

  std::string database() const;    // state.sqlite
  std::string podman_tmp() const;  // Podman's scratch directory, emptied at every start
  std::string migrations() const;  // migration artifacts, one directory per operation
  std::string inbox() const;       // written by an outside transport
  std::string outbox() const;      // read by an outside transport

  // migrations/<operation_id>
  std::string migration(const std::string& operation_id) const;
  // migrations/.tmp/<operation_id>: the TMPDIR of the operation's scoped
  // Podman commands.
  std::string migration_tmp(const std::string& operation_id) const;
  // inbox/<name> and outbox/<name>
  std::string inbox_entry(const std::string& name) const;
  std::string outbox_entry(const std::string& name) const;
};

// Creates the private directories below the root (mode 0700, each synced
// into the root when new): the migrations root, the inbox and the outbox.
// The scratch directory is the Podman layer's to empty and recreate.
Status prepare_directories(const Layout& layout);

}  // namespace zandrel::store
