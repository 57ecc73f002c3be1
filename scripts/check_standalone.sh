#!/usr/bin/env bash
# Fails when a source file does not compile on its own. A unity batch lets a
# file use what an earlier file of its batch included, declared or brought in
# with `using`, so the batched build alone does not show it; a build with
# other batches, or without them, then breaks.
#
#   scripts/check_standalone.sh CHECK_DIR [UNITY_DIR]
#
# CHECK_DIR is a Ninja tree configured without unity batches (its sources
# are only parsed, -fsyntax-only, never built). UNITY_DIR, when given, is a
# built tree of the same sources in unity batches: the first file of each of
# its batches compiled there as it would alone, so it is not parsed again.
set -euo pipefail

check_dir=${1:?usage: check_standalone.sh CHECK_DIR [UNITY_DIR]}
unity_dir=${2:-}
jobs=${STANDALONE_JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A batch's file starts with its first source, so that source sees only the
# flags and forced includes it sees alone. Only the batches the tree builds
# count, not the files a former configuration left behind.
: >"$work/proven"
if [[ -n $unity_dir ]]; then
  ninja -C "$unity_dir" -t commands | sed -n 's|.* -c \(.*/Unity/unity_[^ ]*\.cxx\)$|\1|p' | sort -u |
    while IFS= read -r batch; do
      sed -n 's/^#include "\(.*\)"$/\1/p' "$batch" | head -n 1
    done >"$work/proven"
fi

# Ninja prints each compile as the shell runs it (quoting included); each
# becomes a parse of the source alone, with no object and no dependency file.
ninja -C "$check_dir" -t commands | awk -v proven="$work/proven" '
  BEGIN { while ((getline line < proven) > 0) skip[line] = 1 }
  / -c / && !/ c\+\+-header / {
    if ($NF in skip) { skipped++; next }
    sub(/ -MD -MT [^ ]+ -MF [^ ]+/, "")
    sub(/ -o [^ ]+ -c /, " -fsyntax-only ")
    printf "%s%c", $0, 0
    parsed++
  }
  END { printf "check_standalone: parsing %d sources alone (%d already compiled first in a unity batch)\n", parsed, skipped > "/dev/stderr" }
' >"$work/commands"

# A test target's precompiled header is the build's own cache of the headers
# it forces into every one of its sources, so it is built and used as there.
mapfile -t headers < <(ninja -C "$check_dir" -t targets all | sed -n 's/^\([^:]*\.hxx\.gch\): .*/\1/p')
if ((${#headers[@]})); then
  ninja -C "$check_dir" -j "$jobs" "${headers[@]}" >/dev/null
fi

# Each parse prints its errors under the file's name, in one piece so that
# parallel parses do not interleave.
cd "$check_dir"
if ! xargs -0 -P "$jobs" -n 1 sh -c '
  out=$(sh -c "$1" 2>&1) || { printf "check_standalone: %s does not compile on its own:\n%s\n" "${1##* }" "$out" >&2; exit 1; }
  [ -z "$out" ] || printf "%s\n" "$out" >&2' check <"$work/commands"; then
  echo "check_standalone: some sources compile only in their unity batch (see above)" >&2
  exit 1
fi
echo "check_standalone: every source compiles on its own"
