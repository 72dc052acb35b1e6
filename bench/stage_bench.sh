#!/usr/bin/env bash
# Staging of a large local file list by `kavrel-cli data_flow create
# --file-list FILE`: the list is uploaded into the bucket (multipart, 4
# workers, CRC-64 of the whole file checked against the service's) before the
# task is created. For each size (default 1 GiB, then 8 GiB) a sparse file of
# that size is made with truncate (no disk space, reads as zeros) and staged
# into a kavrel-emulator started with --discard-data, which keeps sizes,
# ETags and CRC-64s but no bytes, so the emulator's memory stays at the parts
# in flight. Prints, per size, the CLI's wall time, throughput, CPU time and
# peak RSS (its own user and system time and VmHWM, sampled from /proc every
# 50 ms until it exits; the CPU time then misses at most the last 50 ms and
# depends less on what else the machine runs; reading a sparse file the
# first time costs the kernel, charged as system time, a page-cache page
# filled with zeros per 4 KiB), then the ratios of the last
# size to the first: the time should grow with the size, the peak RSS
# should not. An untimed staging of 256 MiB comes first.
#
#   bench/stage_bench.sh [BUILD_DIR] [SIZE...]      SIZE as truncate takes it
# BUILD_DIR (default build) needs kavrel-cli and kavrel-emulator.
set -euo pipefail
build=${1:-build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1G 8G)
build=$(cd "$build" && pwd)
cli="$build/kavrel-cli"
emulator="$build/kavrel-emulator"
[ -x "$cli" ] && [ -x "$emulator" ] || { echo "no kavrel-cli / kavrel-emulator in $build" >&2; exit 1; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy

bucket=stage-1250000000
region=ap-bench
work=$(mktemp -d)
emu_pid=
cleanup() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/run"

"$emulator" --discard-data --bucket "$bucket" >"$work/emu.out" 2>"$work/emu.err" &
emu_pid=$!
for _ in $(seq 100); do
  grep -q '^export KAVREL_ZUB_SCHEME' "$work/emu.out" 2>/dev/null && break
  kill -0 "$emu_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^export KAVREL_ZUB_SCHEME' "$work/emu.out" ||
  { echo "emulator did not start" >&2; cat "$work/emu.err" >&2; exit 1; }
(umask 077; sed -n '/^kavrel:/,/endpoint:/p' "$work/emu.out" >"$work/home/.kavrel.yaml")
eval "$(grep '^export KAVREL_ZUB_' "$work/emu.out")"
export KAVREL_ZUB_DOMAIN KAVREL_ZUB_SCHEME

# VmHWM of a process in KiB (0 when it is gone), without forking.
hwm() {
  local k v _ out=0
  if [ -r "/proc/$1/status" ]; then
    while read -r k v _; do [ "$k" = VmHWM: ] && out=$v; done <"/proc/$1/status" 2>/dev/null || true
  fi
  echo "$out"
}

# User and system CPU time of a process in clock ticks, "USER SYS" (empty
# when it is gone).
cpu_ticks() {
  local f
  if read -r -a f 2>/dev/null <"/proc/$1/stat" && [ ${#f[@]} -gt 15 ]; then
    echo "${f[13]} ${f[14]}"
  fi
}
tick=$(getconf CLK_TCK)

now() { date +%s.%N; }

# One untimed staging first, so that neither measured size pays for what the
# first upload after the emulator starts costs (in early runs the first
# staging was the slowest per byte).
truncate -s 256M "$work/warm-up.txt"
(cd "$work/run" && HOME="$work/home" "$cli" data_flow create --task-type FS_TO_ZUB --bucket "$bucket" \
  --region "$region" --filesystem-id kfs-bench --task-name warm-up --file-list "$work/warm-up.txt" \
  >"$work/cli.out" 2>&1) || { echo "warm-up staging failed:" >&2; cat "$work/cli.out" >&2; exit 1; }
rm -f "$work/warm-up.txt" "$work/run/log/kavrel-cli.log"
echo "machine: $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB RAM; $(date -u '+%Y-%m-%d %H:%M UTC'); load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %10s %10s %8s %8s %12s %8s\n' size "wall s" "MiB/s" "user s" "sys s" "peak RSS MiB" retries
first_s= first_rss= last_s= last_rss=
cd "$work/run"
for size in "${sizes[@]}"; do
  list="$work/list-$size.txt"
  truncate -s "$size" "$list"
  bytes=$(stat -c %s "$list")
  t0=$(now)
  HOME="$work/home" "$cli" data_flow create --task-type FS_TO_ZUB --bucket "$bucket" \
    --region "$region" --filesystem-id kfs-bench --task-name "scale-$size" --file-list "$list" \
    >"$work/cli.out" 2>&1 &
  pid=$!
  peak=0 user=0 sys=0
  while kill -0 "$pid" 2>/dev/null; do
    h=$(hwm "$pid")
    [ "$h" -gt "$peak" ] && peak=$h
    c=$(cpu_ticks "$pid")
    if [ -n "$c" ]; then
      u=${c% *} k=${c#* }
      [ "$u" -gt "$user" ] && user=$u
      [ "$k" -gt "$sys" ] && sys=$k
    fi
    sleep 0.05
  done
  status=0
  wait "$pid" || status=$?
  t1=$(now)
  rm -f "$list"
  if [ "$status" -ne 0 ]; then
    echo "kavrel-cli failed with status $status:" >&2
    cat "$work/cli.out" >&2
    tail -5 log/kavrel-cli.log >&2 || true
    exit 1
  fi
  secs=$(echo "$t1 - $t0" | bc -l)
  # Whole uploads tried again (each starts from the first byte), from the log.
  retries=$(grep -c '"upload object failed"' log/kavrel-cli.log || true)
  rm -f log/kavrel-cli.log
  cpu=$(echo "($user + $sys) / $tick" | bc -l)
  printf '%-8s %10.3f %10.1f %8.2f %8.2f %12.1f %8d\n' "$size" "$secs" \
    "$(echo "$bytes / 1048576 / $secs" | bc -l)" "$(echo "$user / $tick" | bc -l)" \
    "$(echo "$sys / $tick" | bc -l)" "$(echo "$peak / 1024" | bc -l)" "$retries"
  [ -n "$first_s" ] || { first_s=$secs; first_cpu=$cpu; first_rss=$peak; first_size=$size; first_bytes=$bytes; }
  last_s=$secs last_cpu=$cpu last_rss=$peak last_size=$size last_bytes=$bytes
done
if [ ${#sizes[@]} -gt 1 ]; then
  printf 'ratio %s/%s: size %.1f, wall time %.2f, CPU time %.2f, peak RSS %.2f\n' "$last_size" \
    "$first_size" "$(echo "$last_bytes / $first_bytes" | bc -l)" "$(echo "$last_s / $first_s" | bc -l)" \
    "$(echo "$last_cpu / $first_cpu" | bc -l)" "$(echo "$last_rss / $first_rss" | bc -l)"
fi
printf 'emulator peak RSS: %.1f MiB (object bytes discarded)\n' "$(echo "$(hwm "$emu_pid") / 1024" | bc -l)"
echo "staged objects:"
HOME="$work/home" "$cli" zub ls -r .qrm_file_lists/ --bucket-name "$bucket" --bucket-region "$region"
