#!/usr/bin/env bash
# A burst of title events in the real window: the smoke build of the desktop program under
# Xvfb, against the demo server with a library of each size, hands the page one `ravn://game`
# event per title (each title gaining an icon and a logo, as when its artwork arrives) while
# keys are typed into the search field. Reports, per start:
#   burst      from the first event to the frame after the page was handed the last
#   snapshot   the same for one snapshot event of the same library (the anchor), and the ratio
#   echo       per key pressed during the burst, the time until the field's pixels changed
#              (window_keys_probe.c, compiled here: X test extension key presses, the field
#              read every 5 ms); keys before the burst are the baseline
#   memory     the web process's resident memory before the burst, its peak during the burst
#              (sampled every 50 ms) and its high-water mark at the end
#   records    whether the page's receiver got every event as its own record, in order
#
#   bench/window_events_bench.sh BUILD_DIR [ROUNDS] [SIZES] [CPUS]
#
# BUILD_DIR is a configured build with ravn-launcher-smoke and ravn-demo-server built (its
# test hooks start the burst: --test-library, --test-snapshot, --test-search-field and
# --test-burst, each sent by a second start). ROUNDS (default 2) starts per size; SIZES a
# comma-separated list (default 20000,100000); CPUS the cores the whole session is pinned to
# (default 0,1; taskset's list). Needs xvfb-run, dbus-run-session, cc and the X11 and XTest
# development files (scripts/deps installs them: XTest's come with GTK's).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
rounds="${2:-2}"
sizes="${3:-20000,100000}"
cpus="${4:-0,1}"
server_bin="$build/tools/demo-server/ravn-demo-server"
app="$(cd "$build/launcher/shell" && pwd)/ravn-launcher-smoke"
work="$(mktemp -d)"
server=""
# RAVN_BENCH_KEEP=1 keeps the work folder (each start's program output, key and memory logs).
trap '[ -n "$server" ] && kill $server 2>/dev/null; if [ -n "${RAVN_BENCH_KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi' EXIT
cc -O2 -o "$work/keys-probe" "$here/window_keys_probe.c" -lX11 -lXtst
"$server_bin" keys "$work/keys" >/dev/null
mkdir -m 700 "$work/rt"

# The session of one start: each step waits (bounded) for the program's line of the step before.
cat >"$work/session.sh" <<'SCRIPT'
set -u
app="$1" origin="$2" trust="$3" titles="$4" out="$5" probe="$6" order="$7"
wait_for() { # PATTERN SECONDS
  for _ in $(seq 1 $(($2 * 10))); do grep -q "$1" "$out/app.log" && return 0; sleep 0.1; done
  echo "no '$1' within $2 s" >>"$out/fail"; return 1
}
"$app" --test-origin "$origin" --test-trust "$trust" >"$out/app.log" 2>"$out/err.log" &
pid=$!
run() { "$app" "$@" >>"$out/second.log" 2>&1; }
snapshot() { run --test-snapshot && wait_for "snapshot of" 300; }
if wait_for "first snapshot drawn" 300 && run --test-library "$titles" && wait_for "library of" 900 \
  && { [ "$order" = burst-first ] || snapshot; } && run --test-search-field && wait_for "search field at" 60; then
  web=""
  for c in $(pgrep -P "$pid"); do [ "$(cat /proc/$c/comm)" = WebKitWebProces ] && web=$c; done
  echo "$web" >"$out/web.pid"
  grep "^VmRSS" "/proc/$web/status" | awk '{print $2}' >"$out/rss.before"
  (while :; do grep "^VmRSS" "/proc/$web/status" | awk '{print $2}'; sleep 0.05; done) >"$out/rss.samples" 2>/dev/null &
  sampler=$!
  read -r x y w h <<<"$(sed -n 's/.*search field at //p' "$out/app.log")"
  "$probe" RavnLauncher "$x" "$y" "$w" "$h" 900 >"$out/keys.log" 2>"$out/probe.err" &
  keys=$!
  sleep 2
  run --test-burst
  wait_for "burst: " 900
  sleep 1
  kill "$keys" "$sampler" 2>/dev/null
  grep "^VmHWM" "/proc/$web/status" | awk '{print $2}' >"$out/rss.hwm"
  [ "$order" != burst-first ] || snapshot
fi
run --test-quit
for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill "$pid" 2>/dev/null
wait
SCRIPT

median() { sort -n | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
max() { sort -n | tail -1; }

echo "pinned to cores $cpus of $(nproc)"
IFS=',' read -r -a size_list <<<"$sizes"
for titles in "${size_list[@]}"; do
  port=$((20000 + RANDOM % 30000))
  "$server_bin" serve "$work/keys" --port "$port" --titles "$titles" >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 1 1200); do curl -fsS "http://127.0.0.1:$port/v1/catalog" >/dev/null 2>&1 && break; sleep 0.5; done
  for r in $(seq 1 "$rounds"); do
    out="$work/run-$titles-$r"
    mkdir -p "$out"
    load="$(cut -d' ' -f1-3 /proc/loadavg)"
    # The anchor and the burst take turns at going first, so neither always meets the
    # page's state that the other left.
    order=snapshot-first
    [ $((r % 2)) -eq 1 ] || order=burst-first
    # A cold start each time: the library comes from the server.
    XDG_RUNTIME_DIR="$work/rt" XDG_DATA_HOME="$out/home/data" XDG_CACHE_HOME="$out/home/cache" \
      XDG_STATE_HOME="$out/home/state" XDG_CONFIG_HOME="$out/home/config" WEBKIT_DISABLE_COMPOSITING_MODE=1 \
      timeout 2400 taskset -c "$cpus" xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
      bash "$work/session.sh" "$app" "http://127.0.0.1:$port" "$work/keys/trust.json" "$titles" "$out" \
      "$work/keys-probe" "$order" || true
    if [ -f "$out/fail" ] || ! grep -q "burst: " "$out/app.log"; then
      echo "$titles titles, round $r: failed: $(cat "$out/fail" 2>/dev/null)"
      tail -5 "$out/app.log" "$out/err.log" 2>/dev/null
      continue
    fi
    began="$(sed -n 's/.*burst of [0-9]* events began at \([0-9]*\).*/\1/p' "$out/app.log")"
    drawn="$(sed -n 's/.*burst of [0-9]* events drawn at \([0-9]*\) after.*/\1/p' "$out/app.log")"
    burst=$((drawn - began))
    snap="$(sed -n 's/.*snapshot of [0-9]* titles drawn after \([0-9]*\) ms.*/\1/p' "$out/app.log")"
    records="$(sed -n 's/.*burst: //p' "$out/app.log")"
    awk -v b="$began" -v d="$drawn" '$1 == "key" && $2 >= b && $2 <= d {print $3}' "$out/keys.log" >"$out/echo.during"
    awk -v b="$began" '$1 == "key" && $2 < b {print $3}' "$out/keys.log" >"$out/echo.before"
    during_n="$(wc -l <"$out/echo.during")"
    during="$(grep -v -- -1 "$out/echo.during" | median) ms median, $(max <"$out/echo.during") ms max"
    lost="$(grep -c -- -1 "$out/echo.during" || true)"
    before="$(median <"$out/echo.before") ms"
    rss0="$(cat "$out/rss.before")"
    peak="$(max <"$out/rss.samples")"
    hwm="$(cat "$out/rss.hwm")"
    ratio="$(awk -v a="$burst" -v b="$snap" 'BEGIN { printf "%.2f", a / b }')"
    printf '%s titles, round %s (%s, load %s): burst %s ms, snapshot %s ms, ratio %s; echo during the burst: %s keys, %s (%s without echo), before: %s; web process %s KiB before, %s KiB peak during, %s KiB high-water; %s\n' \
      "$titles" "$r" "$order" "$load" "$burst" "$snap" "$ratio" "$during_n" "$during" "$lost" "$before" "$rss0" "$peak" "$hwm" "$records"
    echo "$burst $snap $peak $hwm" >>"$work/summary.$titles"
    cat "$out/echo.during" >>"$work/echo.$titles"
  done
  kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true
  server=""
  if [ -f "$work/summary.$titles" ]; then
    printf '%s titles, medians over the rounds: burst %s ms, snapshot %s ms, echo during bursts %s ms median, %s ms max (%s keys; -1: none within 20 s), web process peak %s KiB\n' \
      "$titles" "$(awk '{print $1}' "$work/summary.$titles" | median)" "$(awk '{print $2}' "$work/summary.$titles" | median)" \
      "$(grep -v -- -1 "$work/echo.$titles" | median)" "$(max <"$work/echo.$titles")" "$(wc -l <"$work/echo.$titles")" \
      "$(awk '{print $3}' "$work/summary.$titles" | median)"
  fi
done
