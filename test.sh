#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer (and UndefinedBehaviorSanitizer on the gateway's code), runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh tests
# The pinned client libraries of the conformance tests, into build/npm.
./scripts/npm_deps.sh
# No folder may include one above it (the layers are listed in the script).
./scripts/check_layers.sh
jobs="$(nproc)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVASTOLIN_SANITIZE=ON -DVASTOLIN_BENCH=ON
cmake --build build/asan -j "$jobs"
# Every source compiles without its unity batch: a tree without batches,
# only parsed, minus the files the batched build above compiled first. Only
# the sources that changed since the last full pass, or include a header
# that did, are parsed (scripts/check_standalone.sh --full parses them all).
cmake -S . -B build/standalone -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVASTOLIN_SANITIZE=ON -DVASTOLIN_BENCH=ON -DVASTOLIN_UNITY=OFF -DCMAKE_CXX_COMPILER_LAUNCHER= >/dev/null
./scripts/check_standalone.sh build/standalone build/asan
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 120
