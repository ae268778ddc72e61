#!/usr/bin/env bash
# Start-up of the desktop program with a 500-title demo catalog: time from the process start
# to the first snapshot drawn by the page, and resident memory then (the program alone and
# with the web view's processes). Each round starts the program twice: a cold start (no
# catalog cache: the first snapshot is drawn before the refresh) and a warm start (the
# catalog cache read at start, so the first snapshot drawn holds all titles); the rounds
# alternate the two orders of nothing else, so they are reported side by side.
#
#   bench/shell_start_bench.sh BUILD_DIR [ROUNDS]
#
# BUILD_DIR is a configured build with ravn-launcher-smoke and ravn-demo-server built.
set -euo pipefail
build="$1"
rounds="${2:-3}"
app="$build/launcher/shell/ravn-launcher-smoke"
server_bin="$build/tools/demo-server/ravn-demo-server"
work="$(mktemp -d)"
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
"$server_bin" keys "$work/keys" >/dev/null
port=$((20000 + RANDOM % 30000))
"$server_bin" serve "$work/keys" --port "$port" --titles 500 >/dev/null &
server=$!
sleep 1
mkdir -m 700 "$work/rt"
one_start() {
  XDG_RUNTIME_DIR="$work/rt" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
    XDG_STATE_HOME="$work/home/state" XDG_CONFIG_HOME="$work/home/config" WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    timeout 120 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$app" \
    --test-origin "http://127.0.0.1:$port" --test-trust "$work/keys/trust.json" \
    --screenshot "$work/shot.png" --exit-after-screenshot 2>/dev/null | grep "first snapshot drawn"
}
for r in $(seq 1 "$rounds"); do
  rm -rf "$work/home"
  echo "round $r cold: $(one_start)"
  echo "round $r warm: $(one_start)"
done
