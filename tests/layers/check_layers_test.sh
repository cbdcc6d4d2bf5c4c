#!/usr/bin/env bash
# The layer check refuses what it must and accepts what it may, on small
# trees of its own: an include that looks up a layer or across subsystems
# fails the build; one that looks down passes.
set -euo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# tree NAME "FILE:INCLUDE" ... makes $work/NAME with each file including one header.
tree() {
  local root=$work/$1
  shift
  for entry in "$@"; do
    local file=${entry%%:*} header=${entry#*:}
    mkdir -p "$(dirname "$root/$file")"
    printf '#include "%s"\n' "$header" >>"$root/$file"
  done
  echo "$root"
}

expect() {
  local want=$1 name=$2
  shift 2
  local root
  root=$(tree "$name" "$@")
  if bash "$check" "$root" 2>"$work/$name.err"; then got=pass; else got=fail; fi
  if [ "$got" != "$want" ]; then
    echo "case '$name': expected $want, got $got" >&2
    cat "$work/$name.err" >&2
    exit 1
  fi
}

expect pass looking-down "store/a.cpp:host/podman.h" "ops/lifecycle/b.cpp:universe/gates.h" \
  "ops/registry.cpp:ops/lifecycle/operations.h" "api/c.cpp:ops/registry.h" "common/d.cpp:common/json.h"
expect fail host-looks-up "host/a.cpp:store/layout.h"
expect fail store-looks-at-the-journal "store/a.cpp:journal/records.h"
expect fail across-subsystems "ops/restore/a.cpp:ops/transfer/requests.h"
expect fail subsystem-looks-at-the-registry "ops/lifecycle/a.cpp:ops/registry.h"
expect fail universe-looks-at-containment "universe/a.cpp:containment/watch.h"
expect fail containment-looks-at-the-journal "containment/a.cpp:journal/records.h"
expect fail reports-look-at-operations "reports/a.cpp:ops/registry.h"
expect fail unknown-folder "somewhere/a.cpp:common/json.h"
echo "layer check: every case as expected"
