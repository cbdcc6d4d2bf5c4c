#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a chosen time,
# then prints one line per target: executions, corpus size and crashes.
#
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET ...]     (default 60 s, every target)
#
# Corpora grow in the build directory, seeded from fuzz/corpus/<target>; a
# crash leaves its input in <build>/artifacts/<target>/. fuzz_request runs in
# private mount and PID namespaces with the instant Podman stand-in bound over
# /usr/bin/podman (root needed), so no fuzzed request ever reaches a real
# Podman. The build directory is $ZANDREL_FUZZ_BUILD, or build-fuzz.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(fuzz_request fuzz_podman_output fuzz_host_files fuzz_documents fuzz_kernel_files)
build=${ZANDREL_FUZZ_BUILD:-$top/build-fuzz}
cxx=$(command -v clang++-14 || command -v clang++ || true)
[ -n "$cxx" ] || { echo "fuzz/run.sh: clang++ is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }

cmake -S "$top/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j2 "${targets[@]}" podman_standin >/dev/null

declare -A max_len=([fuzz_request]=4200 [fuzz_podman_output]=16384 [fuzz_host_files]=4096)
summary=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t" artifacts="$build/artifacts/$t/"
  mkdir -p "$corpus" "$artifacts"
  cp -n "$top/fuzz/corpus/$t/"* "$corpus/" 2>/dev/null || true
  args=(-max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" -print_final_stats=1
        -artifact_prefix="$artifacts" -timeout=25 -rss_limit_mb=2048 "$corpus")
  [ "$t" = fuzz_request ] && args=(-dict="$top/fuzz/request.dict" "${args[@]}")
  log="$build/$t.log"
  echo "== $t: ${seconds} s (log: $log)"
  if [ "$t" = fuzz_request ]; then
    [ "$(id -u)" = 0 ] || { echo "fuzz_request needs root for its namespaces" >&2; exit 2; }
    before=$(ls -d /tmp/zandrel-fuzz-state-* 2>/dev/null || true)
    unshare --mount --pid --fork --mount-proc /bin/sh -c '
      mount --make-rprivate / && mount --bind "$1" /usr/bin/podman && shift && exec "$@"' \
      sh "$build/podman_standin" "$build/$t" "${args[@]}" >"$log" 2>&1 || true
    # The state directory this run made (the target cannot remove it itself).
    for d in /tmp/zandrel-fuzz-state-*; do
      if [ -d "$d" ] && ! grep -qxF "$d" <<<"$before"; then rm -rf "$d"; fi
    done
  else
    "$build/$t" "${args[@]}" >"$log" 2>&1 || true
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  crashes=$(find "$artifacts" -type f | wc -l)
  summary+=("$(printf '%-20s %8ss %12s execs %8s corpus files %4s crash inputs' "$t" "$seconds" "${execs:-?}" \
    "$(find "$corpus" -type f | wc -l)" "$crashes")")
done
echo
printf '%s\n' "${summary[@]}"
