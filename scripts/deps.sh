#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, when any is missing
# (systemd for systemd-analyze, which checks the generated user unit;
# chromium for the console test that runs in a headless browser).
# With --fuzz also clang and its libFuzzer, for a build with -DVASTOLIN_FUZZ=ON.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev
  nlohmann-json3-dev libyaml-dev libre2-dev libsodium-dev libsimdjson-dev
  libkainjow-mustache-dev libfmt-dev libcli11-dev libjemalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  wrk ca-certificates
  systemd
  chromium
)
if [[ ${1:-} == --fuzz ]]; then
  PACKAGES+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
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
