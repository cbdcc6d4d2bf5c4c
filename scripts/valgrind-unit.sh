#!/usr/bin/env bash
# Runs the unit tests once under Valgrind's memcheck, on a build without
# sanitizers (they cannot be combined with Valgrind). Fails on any memory
# error and on definite or indirect leaks. Slow (several minutes), so CI runs
# the sanitizer build instead; run this by hand after changes to the shared
# layer.
#
#   scripts/valgrind-unit.sh [GTEST_FILTER]
#
# The default filter leaves out the two tests of a program that cannot be
# started: under Valgrind, posix_spawn runs as fork + exec, so the failed exec
# shows as the child's exit status 127 instead of a spawn error.
#
# The build directory is $ZANDREL_VALGRIND_BUILD, or build-valgrind.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZANDREL_VALGRIND_BUILD:-$top/build-valgrind}
filter=${1:-*-Spawn.ReportsAProgramThatCannotStart:CommandText.RunsInTheRuntimeEnvironment}
command -v valgrind >/dev/null || "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_SANITIZE=OFF \
  -DZANDREL_SIMULATED_HOST=OFF >/dev/null
ninja -C "$build" -j2 zandrel_unit_tests >/dev/null
cd "$build"
exec valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --num-callers=30 --child-silent-after-fork=yes \
  ./zandrel_unit_tests --gtest_filter="$filter"
