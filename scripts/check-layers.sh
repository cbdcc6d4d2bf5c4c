#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a layer above its own, or
# of another subsystem under ops/. The layers, lowest first:
#
#   common <- host <- store <- journal <- universe <- ops/<subsystem> <- ops (the registry) <- api <- bin
#                             store <- containment <- ops/<subsystem>
#                             store <- reports <- ops
#   api <- ctl <- bin
#
# Each subsystem under ops/ sees the layers below it and itself, never
# another subsystem: what two subsystems share moves down a layer.
#
#   scripts/check-layers.sh [SRC_DIR] [STAMP_FILE]
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/../src" && pwd)}
stamp=${2:-}

# The layer a path below src/ belongs to (a subsystem under ops/ is a layer
# of its own).
layer_of() {
  case $1 in
    ops/*/*) local rest=${1#ops/}; echo "ops/${rest%%/*}" ;;
    *) echo "${1%%/*}" ;;
  esac
}

# The layers a layer may include.
allowed() {
  local base="common host store journal universe containment"
  case $1 in
    common) echo "common" ;;
    host) echo "common host" ;;
    store) echo "common host store" ;;
    containment) echo "common host store containment" ;;
    journal) echo "common host store journal" ;;
    universe) echo "common host store journal universe" ;;
    reports) echo "common host store reports" ;;
    ops/*) echo "$base $1" ;;
    ops) echo "$base reports ops ops/*" ;;
    api) echo "$base reports ops api" ;;
    ctl) echo "$base reports ops ops/* api ctl" ;;
    bin) echo "$base reports ops api ctl bin" ;;
    *) echo "" ;;
  esac
}

status=0
while IFS= read -r file; do
  rel=${file#"$src"/}
  from=$(layer_of "$rel")
  permitted=$(allowed "$from")
  if [ -z "$permitted" ]; then
    echo "$rel: folder '$from' is not a known layer; add it to scripts/check-layers.sh" >&2
    status=1
    continue
  fi
  while IFS= read -r header; do
    case $header in */*) ;; *) continue ;; esac
    to=$(layer_of "$header")
    ok=0
    for p in $permitted; do
      # shellcheck disable=SC2254
      case $to in $p) ok=1 ;; esac
    done
    if [ $ok -eq 0 ]; then
      echo "$rel includes \"$header\": layer '$from' may not look at '$to' (allowed: $permitted)" >&2
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

if [ $status -eq 0 ] && [ -n "$stamp" ]; then touch "$stamp"; fi
exit $status
