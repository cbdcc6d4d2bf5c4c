#!/usr/bin/env bash
# Installs what is needed, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through CTest. The tests that
# run the daemon on a simulated host need root; without it they skip and say why.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

build="$top/build-test"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZANDREL_SANITIZE=ON -DZANDREL_TEST_KIT_DIGESTS=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
ninja -C "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
# In parallel: tests of the machine's one real Podman take the real_podman
# resource lock; every other test has its own simulated host.
jobs=$(nproc)
[ "$jobs" -ge 2 ] || jobs=2
ctest --output-on-failure --timeout 900 -j "$jobs" "$@"
