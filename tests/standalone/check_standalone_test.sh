#!/usr/bin/env bash
# scripts/check_standalone.sh passes on sources that compile alone and fails,
# naming the file, on one that compiles only after another file of its unity
# batch, while the batched build of the same sources succeeds. By default it
# parses only the sources that changed since the recorded base, or that
# include a header that did, and every source when it cannot tell.
#   check_standalone_test.sh SOURCE_ROOT WORK_DIR
set -euo pipefail
root=$1
work=$2
fixture=$root/tests/standalone/fixture
check=$root/scripts/check_standalone.sh
rm -rf "$work"
mkdir -p "$work"

# Configures both trees of the fixture (one with PLANT_FAULT=$1) and builds
# the batched one. The parsed trees take no compiler launcher from the
# environment, as test.sh configures its own.
trees() {
  cmake -S "$fixture" -B "$work/unity" -G Ninja -DPLANT_FAULT="$1" -DCMAKE_UNITY_BUILD=ON >/dev/null
  cmake -S "$fixture" -B "$work/alone" -G Ninja -DPLANT_FAULT="$1" -DCMAKE_UNITY_BUILD=OFF -DCMAKE_CXX_COMPILER_LAUNCHER= >/dev/null
  cmake --build "$work/unity" >/dev/null
}

fail() { echo "FAIL: $*" >&2; exit 1; }

trees OFF
"$check" --full "$work/alone" "$work/unity" >"$work/out" 2>&1 || { cat "$work/out"; fail "the check rejects sources that compile alone"; }
grep -q 'parsing 1 sources alone (1 already' "$work/out" || { cat "$work/out"; fail "the first file of the batch was parsed again or another was skipped"; }

trees ON  # the batched build above succeeds with the planted file
if "$check" --full "$work/alone" "$work/unity" >"$work/out" 2>&1; then
  cat "$work/out"; fail "the check passes a source that compiles only in its batch"
fi
grep -q 'leans_on_batch.cpp does not compile on its own' "$work/out" || { cat "$work/out"; fail "the check does not name the faulty source"; }
grep -q 'second.cpp does not compile' "$work/out" && { cat "$work/out"; fail "the check blames a sound source"; }
# Without the batched tree every source is parsed, the planted one included.
if "$check" --full "$work/alone" >"$work/out" 2>&1; then
  cat "$work/out"; fail "the check without a unity tree passes the planted source"
fi
grep -q 'parsing 3 sources alone (0 already' "$work/out" || { cat "$work/out"; fail "without a unity tree not every source was parsed"; }

# The incremental check, in a git repository of the fixture's sources whose
# first commit is the recorded base. Each case changes the repository, runs
# the check on a tree without batches and is undone.
command -v git >/dev/null || { echo "check_standalone_test: git is missing, the incremental cases are skipped"; exit 77; }
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE
repo=$work/repo
cp -r "$fixture" "$repo"
g() { git -C "$repo" -c user.name=check -c user.email=check@localhost -c commit.gpgsign=false "$@"; }
g init -q
g add -A
g commit -q -m base
mkdir "$repo/scripts"
g rev-parse HEAD >"$repo/scripts/standalone_base"
g add scripts
g commit -q -m 'record the base'
recorded=$(g rev-parse HEAD)
cmake -S "$repo" -B "$work/repo_alone" -G Ninja -DCMAKE_UNITY_BUILD=OFF -DCMAKE_CXX_COMPILER_LAUNCHER= >/dev/null

# expect CASE pass|fail ABSENT PRESENT...: the check's outcome, a text its
# output must not hold (or "") and the texts it must.
expect() {
  local name=$1 want=$2 absent=$3 status=pass text
  shift 3
  "$check" "$work/repo_alone" >"$work/out" 2>&1 || status=fail
  [[ $status == "$want" ]] || { cat "$work/out"; fail "$name: the check should $want"; }
  for text in "$@"; do
    grep -qF -- "$text" "$work/out" || { cat "$work/out"; fail "$name: the output lacks '$text'"; }
  done
  [[ -z $absent ]] || ! grep -qF -- "$absent" "$work/out" || { cat "$work/out"; fail "$name: the output holds '$absent'"; }
  g reset -q --hard "$recorded"
  g clean -q -fd
}

expect "nothing changed" pass "" "parsing 0 of 2 sources"
# A header two includes away from second.cpp, changed in a later commit so
# that second.cpp no longer compiles: only second.cpp is parsed.
echo 'inline int kBroken = undeclaredName;' >>"$repo/include/detail/second_count.h"
g commit -q -am 'break a nested header'
expect "nested header changed" fail "first.cpp" "parsing 1 of 2 sources" "second.cpp does not compile on its own"
# An untracked file beside second.cpp comes before the include folder.
echo '#error the shadowing header was read' >"$repo/second_size.h"
expect "untracked header shadows an included one" fail "first.cpp" "parsing 1 of 2 sources" "second.cpp does not compile on its own"
echo '# changed' >>"$repo/CMakeLists.txt"
expect "a CMake file changed" pass "" "the flags may differ: CMakeLists.txt changed" "parsing 2 sources alone"
echo 0123456789012345678901234567890123456789 >"$repo/scripts/standalone_base"
expect "the base is not in the clone" pass "" "is not in this clone" "parsing 2 sources alone"
rm "$repo/scripts/standalone_base"
expect "no base recorded" pass "" "there is no scripts/standalone_base" "parsing 2 sources alone"
echo "check_standalone_test: ok"
