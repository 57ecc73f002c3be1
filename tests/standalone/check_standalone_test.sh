#!/usr/bin/env bash
# scripts/check_standalone.sh passes on sources that compile alone and fails,
# naming the file, on one that compiles only after another file of its unity
# batch, while the batched build of the same sources succeeds.
#   check_standalone_test.sh SOURCE_ROOT WORK_DIR
set -euo pipefail
root=$1
work=$2
fixture=$root/tests/standalone/fixture
check=$root/scripts/check_standalone.sh
rm -rf "$work"
mkdir -p "$work"

# Configures both trees of the fixture (one with PLANT_FAULT=$1) and builds the batched one.
trees() {
  cmake -S "$fixture" -B "$work/unity" -G Ninja -DPLANT_FAULT="$1" -DCMAKE_UNITY_BUILD=ON >/dev/null
  cmake -S "$fixture" -B "$work/alone" -G Ninja -DPLANT_FAULT="$1" -DCMAKE_UNITY_BUILD=OFF >/dev/null
  cmake --build "$work/unity" >/dev/null
}

fail() { echo "FAIL: $*" >&2; exit 1; }

trees OFF
"$check" "$work/alone" "$work/unity" >"$work/out" 2>&1 || { cat "$work/out"; fail "the check rejects sources that compile alone"; }
grep -q 'parsing 1 sources alone (1 already' "$work/out" || { cat "$work/out"; fail "the first file of the batch was parsed again or another was skipped"; }

trees ON  # the batched build above succeeds with the planted file
if "$check" "$work/alone" "$work/unity" >"$work/out" 2>&1; then
  cat "$work/out"; fail "the check passes a source that compiles only in its batch"
fi
grep -q 'leans_on_batch.cpp does not compile on its own' "$work/out" || { cat "$work/out"; fail "the check does not name the faulty source"; }
grep -q 'second.cpp does not compile' "$work/out" && { cat "$work/out"; fail "the check blames a sound source"; }
# Without the batched tree every source is parsed, the planted one included.
if "$check" "$work/alone" >"$work/out" 2>&1; then
  cat "$work/out"; fail "the check without a unity tree passes the planted source"
fi
grep -q 'parsing 3 sources alone (0 already' "$work/out" || { cat "$work/out"; fail "without a unity tree not every source was parsed"; }
echo "check_standalone_test: ok"
