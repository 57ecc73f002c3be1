#!/usr/bin/env bash
# scripts/check_layers.sh passes a tree whose sources and tests include only
# their own layer and those below it, and fails, naming the file and the
# header, on a source or a test that includes a header of a layer above, and
# on a test folder that has no layer.
#   check_layers_test.sh SOURCE_ROOT WORK_DIR
set -euo pipefail
check=$1/scripts/check_layers.sh
work=$2
rm -rf "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

# put FILE INCLUDED...: a source or header that includes the given headers.
put() {
  local file=$work/$1 included
  shift
  mkdir -p "$(dirname "$file")"
  : >"$file"
  for included in "$@"; do echo "#include \"$included\"" >>"$file"; done
}

# expect CASE pass|fail TEXT...: the check's outcome on the tree and the
# texts its output must hold.
expect() {
  local name=$1 want=$2 status=pass text
  shift 2
  "$check" "$work" >"$work.out" 2>&1 || status=fail
  [[ $status == "$want" ]] || { cat "$work.out"; fail "$name: the check should $want"; }
  for text in "$@"; do
    grep -qF -- "$text" "$work.out" || { cat "$work.out"; fail "$name: the output lacks '$text'"; }
  done
}

# A sound tree: sources over their own and lower layers, tests over the
# sources and the test headers of their layer and below, a layer's folders
# over each other, and the standalone fixture, a project of its own, unread.
put src/base/error.h
put src/net/client.h base/error.h
put src/gateway/config/config.h net/client.h
put src/gateway/seats/seats.h gateway/config/config.h gateway/secrets/key.h
put src/gateway/secrets/key.h
put src/gateway/assembly/load.h gateway/config/config.h
put src/gateway/frontend/server.h gateway/assembly/load.h
put src/cmd/main.cpp gateway/frontend/server.h
put tests/base/eventually.h base/error.h
put tests/support/fake_upstream.h net/client.h
put tests/gateway/config/config_test.cpp gateway/config/config.h base/eventually.h support/fake_upstream.h local.h
put tests/gateway/seats/seat_fixture.h gateway/seats/seats.h
put tests/gateway/assembly/load_test.cpp gateway/assembly/load.h gateway/seats/seat_fixture.h
put tests/gateway/frontend/live_gateway.h gateway/frontend/server.h
put tests/gateway/frontend/road_test.cpp gateway/frontend/live_gateway.h
put tests/cmd/restart_test.cpp fault/fault_gateway.h
put tests/fault/fault_gateway.h cmd/child_process.h
put tests/cmd/child_process.h
put tests/standalone/fixture/include/first.h gateway/frontend/server.h
expect "a sound tree" pass

put tests/gateway/config/upward_test.cpp gateway/config/config.h gateway/assembly/load.h
expect "a test over a source of a higher layer" fail \
  "tests/gateway/config/upward_test.cpp includes gateway/assembly/load.h, from a layer above its own"
rm "$work/tests/gateway/config/upward_test.cpp"

put tests/gateway/seats/seat_fixture.h gateway/seats/seats.h gateway/frontend/live_gateway.h
expect "a test header over a test header of a higher layer" fail \
  "tests/gateway/seats/seat_fixture.h includes gateway/frontend/live_gateway.h, from a layer above its own"
put tests/gateway/seats/seat_fixture.h gateway/seats/seats.h

put tests/elsewhere/loose_test.cpp base/error.h
expect "a test folder without a layer" fail \
  "tests/elsewhere/loose_test.cpp: its folder has no layer in scripts/check_layers.sh"
rm -r "$work/tests/elsewhere"

put src/net/upward.h gateway/config/config.h
expect "a source over a higher layer" fail "src/net/upward.h includes gateway/config/config.h, from a layer above its own"
rm "$work/src/net/upward.h"

expect "the sound tree again" pass
echo "check_layers_test: every case holds"
