#!/usr/bin/env bash
# Upload of a 1 GiB file to the storage emulator through Upload (4 workers,
# 16 MiB parts, CRC-64 on) beside one plain "curl -T" PUT of the same file to
# the same emulator. Prints both wall times, their ratio and the uploader's
# peak RSS. Everything runs on 127.0.0.1 and stops by itself.
#
#   bench/upload_bench.sh [BUILD_DIR] [SIZE_MIB]
# BUILD_DIR needs kavrel-emulator and bench/upload_bench (KAVREL_BUILD_BENCH=ON).
set -euo pipefail
build=${1:-build}
size_mib=${2:-1024}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
bucket=bench-1250000000
work=$(mktemp -d)
emu_pid=
cleanup() {
  [[ -n "$emu_pid" ]] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((size_mib * 1048576)) /dev/urandom > "$work/file"
# The emulator keeps every object in memory, and on a virtual machine first
# touching fresh memory page by page can cost more than receiving the bytes:
# transparent huge pages for its large buffers take most of that away (the
# same for both uploads below).
GLIBC_TUNABLES=glibc.malloc.hugetlb=1 \
  "$build/kavrel-emulator" --bucket "$bucket" > "$work/emu.out" 2> "$work/emu.err" &
emu_pid=$!
for _ in $(seq 100); do
  grep -q '^zub listening' "$work/emu.out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^zub listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/emu.out")
[[ -n "$port" ]] || { echo "emulator did not start" >&2; cat "$work/emu.err" >&2; exit 1; }
host="$bucket.zub.ap-guangzhou.localhost:$port"

now() { date +%s.%N; }

# Upload through the client.
out=$("$build/bench/upload_bench" --host "$host" --key upload.bin --file "$work/file")
upload_s=${out#seconds=}; upload_s=${upload_s%% *}
rss_kib=${out##*maxrss_kib=}

# One plain PUT of the same bytes.
auth=$("$build/bench/upload_bench" --host "$host" --key curl.bin --file "$work/file" --auth)
t0=$(now)
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 600 -T "$work/file" \
  -H "Authorization: $auth" -H "Expect:" "http://$host/curl.bin")
t1=$(now)
[[ "$code" == 200 ]] || { echo "curl PUT failed with status $code" >&2; exit 1; }
curl_s=$(echo "$t1 - $t0" | bc -l)

printf 'file:           %d MiB\n' "$size_mib"
printf 'Upload:         %.3f s\n' "$upload_s"
printf 'curl -T:        %.3f s\n' "$curl_s"
printf 'time ratio:     %.2f (Upload / curl)\n' "$(echo "$upload_s / $curl_s" | bc -l)"
printf 'Upload peak RSS: %.1f MiB (limit 128 MiB)\n' "$(echo "$rss_kib / 1024" | bc -l)"
