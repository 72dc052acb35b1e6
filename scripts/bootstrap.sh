#!/usr/bin/env bash
# Installs the Debian packages the project needs, then configures and builds it.
# Safe to run again: apt-get skips what is present, CMake reuses the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libcurl4-openssl-dev libssl-dev zlib1g-dev libisal-dev
  nlohmann-json3-dev libpugixml-dev libyaml-cpp-dev libre2-dev libfmt-dev
  libcpp-httplib-dev ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  bash zsh fish openssl
)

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

if [ "${KAVREL_SKIP_BUILD:-0}" != "1" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build
fi
