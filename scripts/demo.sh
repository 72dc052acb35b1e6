#!/usr/bin/env bash
# The main job against the local emulator: builds everything, starts the
# emulator on 127.0.0.1, writes a configuration for it in a scratch HOME, and
# queries a data-flow task until it reports completion.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy

root=$(pwd)
demo=$(mktemp -d)
trap 'kill "$emu_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$demo"' EXIT

secret_id="AKIDdemo0000000000000000000000000000"
secret_key="demo-secret-key-0000000000000000"
printf '%s:%s\n' "$secret_id" "$secret_key" >"$demo/keys"
"$root/build/kavrel-emulator" --port 0 --keys "$demo/keys" --task task-demo-1:0,1,1,2 \
  >"$demo/emulator.out" 2>&1 &
emu_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$demo/emulator.out" 2>/dev/null && break
  sleep 0.1
done
endpoint=$(sed -n 's/.*listening on \([0-9.]*:[0-9]*\).*/\1/p' "$demo/emulator.out" | head -n 1)
[ -n "$endpoint" ] || { echo "emulator did not start"; cat "$demo/emulator.out"; exit 1; }
echo "emulator listening on $endpoint"

mkdir -p "$demo/home" "$demo/work"
cat >"$demo/home/.kavrel.yaml" <<YAML
kavrel:
    base:
        secretid: $secret_id
        secretkey: $secret_key
        sessiontoken: ""
        scheme: http
        endpoint: $endpoint
YAML
chmod 600 "$demo/home/.kavrel.yaml"

cd "$demo/work"
run() { echo "\$ kavrel-cli $*"; HOME="$demo/home" "$root/build/kavrel-cli" "$@"; }
run config show
status=0
for _ in 1 2 3 4; do
  run data_flow taskstatus --region ap-demo --task-id task-demo-1 --filesystem-id kfs-demo || status=$?
done
echo "--- ./log/kavrel-cli.log"
cat log/kavrel-cli.log 2>/dev/null || true
exit $status
