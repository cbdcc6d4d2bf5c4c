#pragma once
// The handoff directories: <state dir>/inbox, written by an outside
// transport, and <state dir>/outbox, read by it.

#include "common/result.h"

#include <string>

namespace zandrel::transfer {

// Creates "inbox" and then "outbox" below the state directory with mode
// 0700 and remembers them (first call only).
Status prepare(const std::string& state_dir);
Result<std::string> inbox_dir();   // or "Inbox directory not prepared"
Result<std::string> outbox_dir();  // or "Outbox directory not prepared"
// <inbox>/<name>
Result<std::string> inbox(const std::string& name);

}  // namespace zandrel::transfer
