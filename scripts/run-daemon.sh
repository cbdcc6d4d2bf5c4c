#!/usr/bin/env bash
# Installs what is needed, builds zandreld and runs it on local defaults: the
# state directory and the socket live in ./run/ of the checkout. Once the daemon
# is ready it is asked for `capabilities` and `identity` through zandrelctl, then
# it keeps serving in the foreground until interrupted (Ctrl-C).
#
# The daemon acts on the host's real Podman (/usr/bin/podman), so run it as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

build="$top/build-release"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_TESTS=OFF >/dev/null
ninja -C "$build" zandreld zandrelctl

run="$top/run"
mkdir -p "$run"
export ZANDREL_STATE_DIR="$run/state"
export ZANDREL_SOCKET="$run/api.sock"
# A socket file left by an earlier run would stop the daemon from starting; it
# is ours (inside ./run), so it is removed only when no daemon answers on it.
if [ -S "$ZANDREL_SOCKET" ] && ! "$build/zandrelctl" --compact identity >/dev/null 2>&1; then
  rm -f "$ZANDREL_SOCKET"
fi

"$build/zandreld" 2> >(tee "$run/zandreld.stderr" >&2) &
daemon=$!
trap 'kill $daemon 2>/dev/null || true' INT TERM EXIT
for _ in $(seq 1 100); do
  grep -q 'Zandrel local API ready' "$run/zandreld.stderr" 2>/dev/null && break
  kill -0 $daemon 2>/dev/null || { wait $daemon; exit 1; }
  sleep 0.1
done

echo "--- zandrelctl capabilities"
"$build/zandrelctl" capabilities
echo "--- zandrelctl identity"
"$build/zandrelctl" identity
echo "--- zandreld is serving on $ZANDREL_SOCKET (Ctrl-C stops it); try: ZANDREL_SOCKET=$ZANDREL_SOCKET $build/zandrelctl observations"
wait $daemon
