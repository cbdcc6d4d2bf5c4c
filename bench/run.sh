#!/usr/bin/env bash
# Builds the benchmarks (Release, no sanitizers, in a build directory of their
# own) and runs them all, printing their figures. Nothing here passes or fails
# on a number. Needs root: the Podman, growth and memory benchmarks bind an
# instant Podman stand-in over /usr/bin/podman in a private mount namespace,
# and the migration road runs the daemon on two simulated hosts (tests/host),
# whose checkpoint runtime is the test kit: the benchmark build expects its
# digests, and is never a build to deploy.
#
#   bench/run.sh                 every benchmark, full sizes (several minutes)
#   BENCH_QUICK=1 bench/run.sh   small counts and sizes, for a quick look
#
# The build directory is $ZANDREL_BENCH_BUILD, or build-bench.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZANDREL_BENCH_BUILD:-$top/build-bench}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDREL_SANITIZE=OFF -DZANDREL_TESTS=OFF -DZANDREL_BENCHMARKS=ON \
  -DZANDREL_TEST_KIT_DIGESTS=ON >/dev/null
ninja -C "$build" -j2 bench_requests bench_podman bench_growth bench_memory bench_inventory bench_collector \
  bench_road >/dev/null

if [ -n "${BENCH_QUICK:-}" ]; then
  requests=500 creates=50 rounds=20 largest=10000 memory=5000 listings=20 plans=5 archive_mib=64 road_rounds=2
else
  requests=3000 creates=300 rounds=100 largest=1000000 memory=100000 listings=100 plans=20 archive_mib=1024 road_rounds=3
fi
rm -rf /tmp/zandrel-bench-*
echo "zandreld benchmarks ($(nproc) CPUs; $(date -u +%Y-%m-%dT%H:%MZ))"
echo
"$build/bench/bench_requests" "$requests"
echo
"$build/bench/bench_podman" "$creates"
echo
"$build/bench/bench_growth" "$rounds" "$largest"
echo
"$build/bench/bench_memory" "$memory"
echo
"$build/bench/bench_inventory" "$listings"
echo
"$build/bench/bench_collector" "$plans" 10000
echo
"$build/bench/bench_road" "$archive_mib" "$road_rounds"
rm -rf /tmp/zandrel-bench-*
