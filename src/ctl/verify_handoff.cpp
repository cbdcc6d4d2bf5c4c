#include "ctl/verify_handoff.h"

#include <ostream>

namespace zandrel::ctl {

int verify_handoff_main(const std::vector<std::string>& args, std::ostream&, std::ostream& err) {
  if (args.size() != 1) {
    err << "usage: zandrelctl verify-handoff DIR\n";
    return 2;
  }
  err << "zandrelctl: verify-handoff is not built yet\n";
  return 2;
}

}  // namespace zandrel::ctl
