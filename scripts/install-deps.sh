#!/usr/bin/env bash
# Installs what building, running and testing zandreld needs on Debian 12.
# Run as root. Safe to repeat: packages already present are left as they are.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libsqlite3-dev libgtest-dev googletest
  # the host tools the daemon drives, and the real Podman the tests compare with
  # (CRIU too: without it Podman refuses checkpoint and restore before it even
  # looks at the container, so the contract suite could not compare refusals)
  podman runc conmon criu busybox-static coreutils util-linux tar zstd sqlite3
  # zandrelctl migrate's reference transport (over ssh between real hosts)
  rsync openssh-client
  # the Debian package and its checks (python3 writes the manual pages)
  python3 lintian systemd
  # the tests check the API's JSON Schemas with it
  python3-jsonschema
  # fuzzing and leak checks
  clang libclang-rt-14-dev valgrind
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
