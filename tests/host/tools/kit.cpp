// The packaged checkpoint runtime's three files are small committed scripts
// (their digests are build settings) that hand over to this function. config.json
// "kit" may change the answers: {"version_text": "...", "check_code": 1,
// "check_text": "..."}.
#include <cstdio>

#include "common/control_files.h"
#include "tools/tools.h"

namespace zandrel::testhost::tools {

int kit(const std::string&, const Args& args) {
  nlohmann::json config = sim::read_config(sim::kControlDir).value("kit", nlohmann::json::object());
  std::string first = args.empty() ? "" : args[0];
  if (first == "--version" || first == "-V") {
    std::fputs(config.value("version_text", std::string("Version: 3.15\nGitID: v3.15.5.3\n")).c_str(), stdout);
    return config.value("version_code", 0);
  }
  if (first == "check") {
    int code = config.value("check_code", 0);
    std::fputs(config.value("check_text", std::string(code == 0 ? "Looks good.\n" : "Error: check failed\n")).c_str(),
               code == 0 ? stdout : stderr);
    return code;
  }
  std::fprintf(stderr, "Error (criu/simulated): %s is not simulated\n", first.c_str());
  return 1;
}

}  // namespace zandrel::testhost::tools
