#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the normal
# build, the naming check (scripts/check_naming.sh), then the ASan+UBSan build, then the ThreadSanitizer build of the tests
# labelled "tsan" (code with threads), of which only those are built, and
# last short libFuzzer runs of the decoders and encoders (scripts/fuzz.sh).
# Right after the normal build, its Debian packages are made, installed into
# this machine, checked and removed again (scripts/package_test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh --tests
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy no_proxy NO_PROXY
jobs=$(nproc)
# Lets a fresh clone in another folder reuse what ccache compiled before:
# paths are rewritten relative to the clone, and the build folder, which the
# debug information would otherwise bring into the hash, is left out.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

echo "== build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVREL_BUILD_TESTS=ON -DKAVREL_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== packages (cpack, dpkg)"
./scripts/package_test.sh build

echo "== names (clang-tidy)"
./scripts/check_naming.sh

echo "== build (ASan+UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVREL_SANITIZE=ON -DKAVREL_BUILD_TESTS=ON -DKAVREL_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== build (TSan, threaded code)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVREL_TSAN=ON -DKAVREL_BUILD_TESTS=ON -DKAVREL_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target tsan_tests
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan --no-tests=ignore

echo "== fuzz (libFuzzer, clang)"
./scripts/fuzz.sh
