#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz and runs each
# for a short, bounded time: first it replays every input under
# fuzz/regression/<target> (inputs that once found a fault), then it fuzzes
# from a temporary copy of fuzz/corpus/<target>, so the checked-in corpus does
# not grow. Fails on the first crash, sanitizer report, leak, time-out or
# violated property; the input that did it is kept under build-fuzz/artifacts.
#
#   scripts/fuzz.sh                  every target, FUZZ_SECONDS (default 10) each
#   scripts/fuzz.sh quote api_reply  only these targets
#
# Longer runs by hand: fuzz/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-10}"
jobs=$(nproc)
# A clone in another folder reuses what ccache compiled before: paths are
# rewritten relative to the clone, and the build folder is left out of the
# hash (it would be hashed for the debug information otherwise).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

all=(listing_xml multipart_xml api_reply config_yaml uri_component quote text_encoder)
declare -A dict=([listing_xml]=xml [multipart_xml]=xml [api_reply]=json [config_yaml]=yaml)
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=("${all[@]}")

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVREL_FUZZ=ON -DKAVREL_BUILD_TESTS=OFF -DKAVREL_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzzers

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=build-fuzz/artifacts
mkdir -p "$artifacts"

fail() {
  echo "fuzz: $1 failed; its output:" >&2
  tail -n 60 "$2" >&2
  echo "fuzz: the input is under $artifacts (replay: build-fuzz/fuzz/${1}_fuzzer <file>)" >&2
  exit 1
}

for t in "${targets[@]}"; do
  bin="build-fuzz/fuzz/${t}_fuzzer"
  [ -x "$bin" ] || { echo "fuzz: no target $t (known: ${all[*]})" >&2; exit 2; }
  opts=(-rss_limit_mb=2048 -timeout=10 "-artifact_prefix=$artifacts/$t-")
  [ -n "${dict[$t]:-}" ] && opts+=("-dict=fuzz/dict/${dict[$t]}.dict")
  log="$work/$t.log"

  replayed=0
  if [ -d "fuzz/regression/$t" ]; then
    mapfile -t inputs < <(find "fuzz/regression/$t" -type f | sort)
    if [ "${#inputs[@]}" -gt 0 ]; then
      "$bin" "${opts[@]}" "${inputs[@]}" >"$log" 2>&1 || fail "$t" "$log"
      replayed=${#inputs[@]}
    fi
  fi

  mkdir -p "$work/corpus/$t"
  cp -r "fuzz/corpus/$t/." "$work/corpus/$t/"
  "$bin" "${opts[@]}" -max_total_time="$seconds" -print_final_stats=1 "$work/corpus/$t" \
    >"$log" 2>&1 || fail "$t" "$log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz: $t ok (${replayed} regression inputs, ${runs:-?} runs in ${seconds} s)"
done
