#!/usr/bin/env bash
# Installs the Debian packages that are missing for one use of the tree:
#   deps.sh serve   building the gateway and serving it (./run.sh): the
#                   compiler, CMake and Ninja, the libraries it links, and
#                   the CA certificates of HTTPS upstreams;
#   deps.sh tests   that, and what the tests and the benchmarks need
#                   (./test.sh; also without an argument): GoogleTest and
#                   Google Benchmark, systemd for systemd-analyze, which
#                   checks the generated user unit, Chromium for the console
#                   test in a headless browser, Node.js and npm for the
#                   conformance tests, wrk for the load benchmark;
#   deps.sh --fuzz  building the gateway, and clang with its libFuzzer for a
#                   build with -DVASTOLIN_FUZZ=ON.
set -euo pipefail

SERVE=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev
  nlohmann-json3-dev libyaml-dev libre2-dev libsodium-dev libsimdjson-dev
  libkainjow-mustache-dev libfmt-dev libcli11-dev libjemalloc-dev
  ca-certificates
)
TESTS=(
  libgtest-dev libgmock-dev libbenchmark-dev
  systemd
  chromium
  nodejs npm
  wrk
)
FUZZ=(clang-16 libclang-rt-16-dev)

case "${1:-tests}" in
  serve) PACKAGES=("${SERVE[@]}") ;;
  tests) PACKAGES=("${SERVE[@]}" "${TESTS[@]}") ;;
  --fuzz) PACKAGES=("${SERVE[@]}" "${FUZZ[@]}") ;;
  *)
    echo "usage: $0 [serve|tests|--fuzz]" >&2
    exit 2
    ;;
esac

# Node.js from elsewhere (a node and npm on PATH, such as NodeSource's nodejs,
# which conflicts with Debian's npm) serves the tests as well as Debian's.
declare -A COMMAND_OF=([nodejs]=node [npm]=npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if [ -n "${COMMAND_OF[$p]:-}" ] && command -v "${COMMAND_OF[$p]}" >/dev/null; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi
