#!/usr/bin/env bash
# Installs what is missing, builds an optimised binary and runs it; extra arguments go to vastolin.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVASTOLIN_TESTS=OFF -DVASTOLIN_BENCH=OFF >/dev/null
cmake --build build/release --target vastolin
if [ "$#" -eq 0 ]; then
  exec build/release/src/cmd/vastolin version
fi
exec build/release/src/cmd/vastolin "$@"
