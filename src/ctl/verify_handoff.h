#pragma once
// `zandrelctl verify-handoff DIR`: checks a handoff folder (an outbox or an
// inbox) offline, without a daemon: the handoff document's shape, the archive
// and the manifest against the sizes and hashes it states, and an outcome
// document against the handoff when one is present.

#include <iosfwd>
#include <string>
#include <vector>

namespace zandrel::ctl {

// Prints one line per check ("ok  ", "BAD " or "--  " for what a BAD line
// left uncheckable, then the subject and what was found); 0 when everything
// matches, 1 when something does not, 2 on a wrong command line (DIR missing,
// more than one argument, or DIR not a directory).
int verify_handoff_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zandrel::ctl
