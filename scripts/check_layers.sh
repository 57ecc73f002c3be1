#!/usr/bin/env bash
# Fails when a source folder includes a header of a folder above it. The
# layers, bottom first; folders on one line form one layer and may include
# each other. A folder not listed here is an error, so a new one must be
# placed.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(
  "base"
  "net"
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
  "cmd"
)

# The layer number of a folder under src/ ("" when none holds it).
layer_of() {
  local path=$1 best="" best_len=0 i folder
  for i in "${!layers[@]}"; do
    for folder in ${layers[$i]}; do
      if [[ $path == "$folder" || $path == "$folder/"* ]] && ((${#folder} > best_len)); then
        best=$i
        best_len=${#folder}
      fi
    done
  done
  echo "$best"
}

status=0
while IFS= read -r file; do
  rel=${file#src/}
  from=$(layer_of "$(dirname "$rel")")
  if [[ -z $from ]]; then
    echo "check_layers: $file: its folder has no layer in scripts/check_layers.sh" >&2
    status=1
    continue
  fi
  while IFS= read -r included; do
    to=$(layer_of "$(dirname "$included")")
    [[ -z $to ]] && continue  # not one of ours
    if ((to > from)); then
      echo "check_layers: $file includes $included, from a layer above its own" >&2
      status=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find src -name '*.h' -o -name '*.cpp' | sort)
exit $status
