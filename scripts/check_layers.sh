#!/usr/bin/env bash
# Fails when a source folder includes a header of a folder above it. The
# layers, bottom first; folders on one line form one layer and may include
# each other. A folder not listed here is an error, so a new one must be
# placed. The tests keep the same order: a folder of tests/ stands where its
# namesake of src/ stands (tests/gateway/config with gateway/config), so a
# test reaches no layer above the one it tests and its binary links only
# downward; the fake upstream of tests/support stands over net and the fault
# suite, which drives the executable, beside cmd.
#
#   scripts/check_layers.sh [ROOT]    (ROOT: the source tree, by default this one)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

layers=(
  "base"
  "net"
  "support"
  "ai"
  "compress"
  "gateway/names"
  "gateway/usage"
  "gateway/capabilities"
  "gateway/config"
  "gateway/planning"
  "gateway/seats gateway/secrets gateway/conversations"
  "gateway/accounting"
  "gateway/assembly"
  "gateway/serving"
  "gateway/dialects gateway/console"
  "gateway/frontend"
  "cmd fault"
)

# Sets layer to the layer number of the folder of a path under src/ or
# tests/ ("" when none holds it). It sets a variable and keeps its answers by
# folder: a subshell per include makes the check crawl.
declare -A layer_cache=()
layer_of() {
  local path=. best="" best_len=0 i folder
  [[ $1 == */* ]] && path=${1%/*}
  if [[ -v layer_cache[$path] ]]; then
    layer=${layer_cache[$path]}
    return
  fi
  for i in "${!layers[@]}"; do
    for folder in ${layers[$i]}; do
      if [[ $path == "$folder" || $path == "$folder/"* ]] && ((${#folder} > best_len)); then
        best=$i
        best_len=${#folder}
      fi
    done
  done
  layer_cache[$path]=$best
  layer=$best
}

status=0
# tests/standalone/fixture is a project of its own with its own include root.
while IFS= read -r file; do
  rel=${file#src/}
  rel=${rel#tests/}
  layer_of "$rel"
  from=$layer
  if [[ -z $from ]]; then
    echo "check_layers: $file: its folder has no layer in scripts/check_layers.sh" >&2
    status=1
    continue
  fi
  while IFS= read -r included; do
    layer_of "$included"
    to=$layer
    [[ -z $to ]] && continue  # not one of ours
    if ((to > from)); then
      echo "check_layers: $file includes $included, from a layer above its own" >&2
      status=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find src tests -path tests/standalone/fixture -prune -o \( -name '*.h' -o -name '*.cpp' \) -print | sort)
exit $status
