#!/usr/bin/env bash
# Installs the Debian packages the project needs with apt-get: what building
# and running kavrel-cli and kavrel-emulator need, and with --tests also what
# the tests and benchmarks need (GoogleTest, Google Benchmark, the shells of
# the completion tests, the openssl command, clang, clang-tidy and the libFuzzer runtime
# for the fuzz targets, and what the package test uses: man-db, bash-completion,
# dpkg-dev and file). Safe to run again: packages
# already present are skipped. It builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libcurl4-openssl-dev libssl-dev zlib1g-dev libisal-dev
  nlohmann-json3-dev libpugixml-dev libyaml-cpp-dev libre2-dev libfmt-dev
  libcpp-httplib-dev ca-certificates
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  bash zsh fish openssl curl
  clang clang-tidy libclang-rt-14-dev
  man-db bash-completion dpkg-dev file
)
if [ "${1:-}" = "--tests" ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
