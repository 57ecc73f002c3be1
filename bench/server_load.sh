#!/usr/bin/env bash
# Load test of the HTTP server on a trivial handler with wrk, keep-alive, at
# 1 and 64 concurrent connections, from an optimised build:
#   bench/server_load.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-10}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target trivial_server >/dev/null
addr=127.0.0.1:18788
build/release/bench/trivial_server "$addr" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT
sleep 0.5
for c in 1 64; do
  echo "== $c connection(s)"
  wrk -t "$(( c < 4 ? c : 4 ))" -c "$c" -d "${secs}s" --latency "http://$addr/ping" | grep -E "Requests/sec|50%|99%|Latency"
done
