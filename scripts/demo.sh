#!/usr/bin/env bash
# The main job as a user sees it, against the local emulator: builds
# kavrel-cli and kavrel-emulator, starts the emulator on 127.0.0.1 with a
# scratch data directory, writes a configuration for it, stages a local file
# list into a bucket, runs a data-flow task from a file system to the bucket
# until it has finished, and lists the bucket to show the files arrived.
#
# KAVREL_DEMO_BUILD_DIR=DIR uses binaries already built in DIR (no bootstrap,
# no build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ -n "${KAVREL_DEMO_BUILD_DIR:-}" ]; then
  build=$KAVREL_DEMO_BUILD_DIR
else
  ./scripts/bootstrap.sh
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  build="$root/build"
  [ -f "$build/build.ninja" ] ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVREL_BUILD_TESTS=OFF -DKAVREL_BUILD_BENCH=OFF
  cmake --build "$build" -j2 --target kavrel-cli kavrel-emulator
fi
cli="$build/kavrel-cli"
emulator="$build/kavrel-emulator"
[ -x "$cli" ] && [ -x "$emulator" ] || { echo "no kavrel-cli / kavrel-emulator in $build"; exit 1; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy

demo=$(mktemp -d)
emu_pid=
cleanup() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$demo"
}
trap cleanup EXIT

bucket=demo-1250000000
fsid=kfs-demo
region=ap-demo
data="$demo/data"
mkdir -p "$data" "$demo/home" "$demo/work"

echo "== starting kavrel-emulator (data directory $data)"
"$emulator" --data-dir "$data" --bucket "$bucket@$region" --filesystem "$fsid" --task-pause 300 \
  >"$demo/emulator.out" 2>"$demo/emulator.err" &
emu_pid=$!
for _ in $(seq 100); do
  grep -q "^export KAVREL_ZUB_SCHEME" "$demo/emulator.out" 2>/dev/null && break
  kill -0 "$emu_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "^export KAVREL_ZUB_SCHEME" "$demo/emulator.out" ||
  { echo "emulator did not start"; cat "$demo/emulator.out" "$demo/emulator.err"; exit 1; }
sed 's/\(secretkey: \).*/\1"****"/' "$demo/emulator.out"

# The configuration the emulator printed, as a file only its owner reads.
config="$demo/home/.kavrel.yaml"
(umask 077; sed -n '/^kavrel:/,/endpoint:/p' "$demo/emulator.out" >"$config")
eval "$(grep '^export KAVREL_ZUB_' "$demo/emulator.out")"
export KAVREL_ZUB_DOMAIN KAVREL_ZUB_SCHEME

echo "== a file system with a few files"
fsdir="$data/$fsid"
mkdir -p "$fsdir/photos/2026" "$fsdir/docs"
echo "hello from the file system" >"$fsdir/docs/readme.txt"
head -c 20000 /dev/urandom >"$fsdir/photos/2026/beach.jpg"
head -c 5000 /dev/urandom >"$fsdir/photos/2026/hill.jpg"
echo "not listed, stays behind" >"$fsdir/docs/private.txt"
(cd "$fsdir" && find . -type f | sort)

cd "$demo/work"
printf '%s\n' docs/readme.txt photos/2026/beach.jpg photos/2026/hill.jpg >list.txt
echo "== ./list.txt"
cat list.txt

run() { echo "\$ kavrel-cli $*"; HOME="$demo/home" "$cli" "$@"; }
run config show
missing=0
run data_flow createAndWaitFinish --task-type FS_TO_ZUB --bucket "$bucket" --region "$region" \
  --filesystem-id "$fsid" --task-name demo --file-list ./list.txt --file-list-bucket "$bucket" ||
  { echo "the data-flow task did not finish"; missing=1; }
listing=$(run zub ls -r --bucket-name "$bucket" --bucket-region "$region") || missing=1
echo "$listing"

while read -r path; do
  grep -qF "$path" <<<"$listing" || { echo "missing in the bucket: $path"; missing=1; }
done <list.txt
if grep -qF private.txt <<<"$listing"; then echo "an unlisted file was moved"; missing=1; fi

echo "== stopping the emulator"
kill -TERM "$emu_pid"
wait "$emu_pid" || { echo "emulator exited with status $?"; missing=1; }
emu_pid=
if [ -s "$demo/emulator.err" ]; then echo "-- emulator log:"; cat "$demo/emulator.err"; fi
[ "$missing" -eq 0 ] || { echo "demo failed"; exit 1; }
echo "Shown: a local file list staged into bucket $bucket drove an FS_TO_ZUB task on $fsid to completion, and zub ls -r lists the 3 listed files (the unlisted one stayed behind)."
