#!/usr/bin/env bash
# Fails when a source file does not compile on its own. A unity batch lets a
# file use what an earlier file of its batch included, declared or brought in
# with `using`, so the batched build alone does not show it; a build with
# other batches, or without them, then breaks.
#
#   scripts/check_standalone.sh [--full] CHECK_DIR [UNITY_DIR]
#
# CHECK_DIR is a Ninja tree configured without unity batches (its sources
# are only parsed, -fsyntax-only, never built) and without a compiler
# launcher: a compiler cache may answer a parse with an earlier result and
# miss a header that newly shadows an included one. UNITY_DIR, when given, is a
# built tree of the same sources in unity batches: the first file of each of
# its batches compiled there as it would alone, so it is not parsed again.
#
# By default only the sources that may have changed since the base are
# parsed: scripts/standalone_base (in the tree's source folder) holds the
# last commit at which every source passed. Whether a file compiles alone
# depends only on its own text, the headers it includes and the flags; if
# none of those changed since a commit where it compiled alone, it still
# does. So a source is parsed when it, or one of our headers it includes at
# any depth, differs between the base and the working tree (untracked files
# count, so does a new file that shadows an included one); every source is
# parsed when the flags may differ (a CMake file changed), or when the base
# cannot be read (no git, or a shallow clone without the base commit). The
# flags test.sh passes when it configures CHECK_DIR and the compiler and
# libraries deps.sh installs are taken to be those of the base: after a
# change of either, run with --full. --full parses every source, and on
# success prints how to record the current commit as the base.
set -euo pipefail

full=0
if [[ ${1:-} == --full ]]; then
  full=1
  shift
fi
check_dir=${1:?usage: check_standalone.sh [--full] CHECK_DIR [UNITY_DIR]}
unity_dir=${2:-}
jobs=${STANDALONE_JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cache_value() { sed -n "s|^$1:INTERNAL=||p" "$check_dir/CMakeCache.txt"; }
source_dir=$(cache_value CMAKE_HOME_DIRECTORY)
binary_dir=$(cache_value CMAKE_CACHEFILE_DIR)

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
    print
  }
  END { print skipped + 0 > "/dev/stderr" }
' >"$work/all" 2>"$work/skipped"
skipped=$(cat "$work/skipped")
total=$(wc -l <"$work/all")

# The files changed since the base, as absolute paths of the source tree
# CMake saw; or, on stdout, why every source must be parsed instead.
changed_since_base() {
  local base_file=$source_dir/scripts/standalone_base base top
  command -v git >/dev/null || { echo "git is missing"; return; }
  top=$(git -C "$source_dir" rev-parse --show-cdup 2>/dev/null) || { echo "the sources are not in a git clone"; return; }
  top=$(cd "$source_dir/$top" && pwd)
  [[ -s $base_file ]] || { echo "there is no scripts/standalone_base"; return; }
  base=$(tr -d '[:space:]' <"$base_file")
  git -C "$top" cat-file -e "$base^{commit}" 2>/dev/null || { echo "the base $base is not in this clone"; return; }
  { git -C "$top" -c core.quotePath=false diff --name-only --no-renames "$base" -- &&
    git -C "$top" -c core.quotePath=false ls-files --others --exclude-standard; } >"$work/changed.rel" ||
    { echo "git cannot compare with the base $base"; return; }
  git -C "$top" -c core.quotePath=false ls-files --cached --others --exclude-standard >"$work/known.rel" ||
    { echo "git cannot list the files"; return; }
  # The flags come from the CMake files the tree's configuration read, which
  # its build.ninja lists as the inputs of its own regeneration.
  local cmake
  sed -n 's/^build build\.ninja: RERUN_CMAKE [^|]*| //p' "$check_dir/build.ninja" | tr ' ' '\n' >"$work/cmake_files"
  grep -q '/CMakeLists\.txt$' "$work/cmake_files" || { echo "the tree's CMake files are not listed in its build.ninja"; return; }
  cmake=$(grep -Fx -f <(sed "s|^|$top/|" "$work/changed.rel") "$work/cmake_files" | head -n 1) || true
  [[ -z $cmake ]] || { echo "the flags may differ: ${cmake#"$top/"} changed since the base ${base:0:12}"; return; }
  { sed "s|^|$top/|" "$work/changed.rel" >"$work/changed" &&
    sed "s|^|$top/|" "$work/known.rel" >"$work/known" &&
    echo "${base:0:12}" >"$work/base"; } || echo "the changed files cannot be listed"
}

if ((full)); then
  cp "$work/all" "$work/selected"
  echo "check_standalone: parsing $total sources alone ($skipped already compiled first in a unity batch)" >&2
else
  why=$(changed_since_base)
  # Nothing said and nothing recorded is a failure of its own, never "nothing changed".
  [[ -n $why || -s $work/base ]] || why="the changed files cannot be listed"
  if [[ -n $why ]]; then
    cp "$work/all" "$work/selected"
    echo "check_standalone: checking every source: $why" >&2
    echo "check_standalone: parsing $total sources alone ($skipped already compiled first in a unity batch)" >&2
  else
    awk -v known_list="$work/known" -v changed_list="$work/changed" -f "$here/check_standalone_select.awk" "$work/all" >"$work/selected"
    echo "check_standalone: parsing $(wc -l <"$work/selected") of $total sources alone, those that may have changed since $(cat "$work/base") ($skipped more already compiled first in a unity batch)" >&2
    awk -v root="$source_dir/" '{ name = $NF; if (index(name, root) == 1) name = substr(name, length(root) + 1); print "  " name }' "$work/selected" >&2
  fi
fi

# A test target's precompiled header is the build's own cache of the headers
# it forces into every one of its sources, so it is built and used as there;
# only those of the sources parsed are needed.
mapfile -t headers < <(awk -v prefix="$binary_dir/" '{
    for (i = 1; i < NF; i++) if ($i == "-include" && index($(i + 1), prefix) == 1) print substr($(i + 1), length(prefix) + 1) ".gch"
  }' "$work/selected" | sort -u | grep -Fx -f <(ninja -C "$check_dir" -t targets all | sed -n 's/^\([^:]*\.hxx\.gch\): .*/\1/p') || true)
if ((${#headers[@]})); then
  ninja -C "$check_dir" -j "$jobs" "${headers[@]}" >/dev/null
fi

# Each parse prints its errors under the file's name, in one piece so that
# parallel parses do not interleave.
tr '\n' '\0' <"$work/selected" >"$work/commands"
cd "$check_dir"
if ! xargs -0 -r -P "$jobs" -n 1 sh -c '
  out=$(sh -c "$1" 2>&1) || { printf "check_standalone: %s does not compile on its own:\n%s\n" "${1##* }" "$out" >&2; exit 1; }
  [ -z "$out" ] || printf "%s\n" "$out" >&2' check <"$work/commands"; then
  echo "check_standalone: some sources compile only in their unity batch (see above)" >&2
  exit 1
fi
echo "check_standalone: every source compiles on its own"
if ((full)) && command -v git >/dev/null && head=$(git -C "$source_dir" rev-parse HEAD 2>/dev/null); then
  if [[ -z $(git -C "$source_dir" status --porcelain --untracked-files=normal 2>/dev/null) ]]; then
    echo "check_standalone: to record this commit as the base: echo $head >scripts/standalone_base"
  else
    echo "check_standalone: the working tree differs from $head, so it cannot be recorded as the base; commit and run --full again"
  fi
fi
