// The host tools other than Podman: systemd-run and systemctl (transient scopes),
// df (chosen free-space figures), and the packaged checkpoint runtime's files.
// The same program, started with "--manager", is the host's systemd stand-in
// (tools/units.h).
#pragma once

#include <string>
#include <vector>

namespace zandrel::testhost::tools {

using Args = std::vector<std::string>;

int systemd_run(const Args& args);
int systemctl(const Args& args);
int df(const Args& args);
// `which` names the kit file ("criu", "kit-criu", "zandrel-vzcriu").
int kit(const std::string& which, const Args& args);

}  // namespace zandrel::testhost::tools
