#!/usr/bin/env bash
# Installs what is missing, builds an optimised binary and runs it. Without
# arguments it serves the gateway on the machine home (VASTOLIN_HOME, else
# ~/.local/share/vastolin) at 127.0.0.1:8788, or at the listen: address of
# that home's ai.yaml; Ctrl-C stops it in order. Arguments go to vastolin
# instead (./run.sh key show, ./run.sh help).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh serve
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVASTOLIN_TESTS=OFF -DVASTOLIN_BENCH=OFF >/dev/null
cmake --build build/release --target vastolin
if [ "$#" -eq 0 ]; then
  exec build/release/src/cmd/vastolin serve
fi
exec build/release/src/cmd/vastolin "$@"
