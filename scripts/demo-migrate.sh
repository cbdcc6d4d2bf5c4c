#!/usr/bin/env bash
# Installs what is needed, builds zandreld, zandrelctl and the simulated host,
# and moves a running universe from one host to another with
# `zandrelctl migrate`. This machine cannot run the packaged checkpoint
# runtime, so both hosts are simulated (tests/host): each is the real zandreld
# in a private mount namespace whose Podman, systemd and runtime are the
# simulators, with real processes in real cgroups. Run as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

build="$top/build-demo"
# The simulated host's runtime kit is expected by digest, as the tests expect it.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_TEST_KIT_DIGESTS=ON >/dev/null
ninja -C "$build" zandreld zandrelctl zandrel-demo-two-hosts
exec "$build/tests/host/zandrel-demo-two-hosts"
