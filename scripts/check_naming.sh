#!/usr/bin/env bash
# Checks the names in src/ and emulator/ against .clang-tidy (Google C++
# naming) with clang-tidy, using the compile commands of a configured build
# folder (default: build). Prints every offending name; fails if there is one.
# With paths given, checks only those translation units. Also checks that no
# other package includes a package's private "<pkg>/internal/..." headers:
# only src/<pkg>/ itself, its own tests (tests/<pkg>/) and the benchmarks and
# fuzz targets, which measure and feed internals, may.
set -euo pipefail
cd "$(dirname "$0")/.."
# "<pkg>/internal/..." included from outside src/<pkg>/.
leaks=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_0-9]+/internal/' \
  --include='*.h' --include='*.cpp' --include='*.cc' src emulator tests bench fuzz 2>/dev/null |
  while IFS= read -r line; do
    file=${line%%:*}
    pkg=$(sed -E 's/.*#[[:space:]]*include[[:space:]]*"([a-z_0-9]+)\/internal\/.*/\1/' <<<"$line")
    case "$file" in
      src/"$pkg"/* | tests/"$pkg"/* | bench/* | fuzz/*) ;;
      *) echo "$line" ;;
    esac
  done)
if [ -n "$leaks" ]; then
  echo "$leaks"
  echo "check_naming: the includes above reach another package's private headers (<pkg>/internal/); use its public headers" >&2
  exit 1
fi
build="${KAVREL_TIDY_BUILD:-build}"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "check_naming: no $build/compile_commands.json; configure the build first" >&2
  exit 1
fi
if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(sed -n 's/^ *"file": "\(.*\)",\?$/\1/p' "$build/compile_commands.json" |
    grep -E "^$PWD/(src|emulator)/" | sort -u)
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
run-clang-tidy -p "$build" -quiet -extra-arg=-Wno-unknown-warning-option -j "$(nproc)" "${files[@]}" >"$out" 2>&1 || status=$?
# One line per offending name, however many translation units saw it.
sed 's/\x1b\[[0-9;]*m//g' "$out" | grep -E 'warning:|error:' | grep -v '^Error while processing' | sort -u || true
if [ "$status" -ne 0 ]; then
  echo "check_naming: names that do not follow .clang-tidy (see above)" >&2
  exit 1
fi
echo "check_naming: ok (${#files[@]} files)"
