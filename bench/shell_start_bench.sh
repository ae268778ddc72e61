#!/usr/bin/env bash
# Start-up of the desktop program with a 500-title demo catalog: time from the process start
# to the first snapshot drawn by the page, resident memory then (the program alone, and
# proportional with the web view's processes, summed from each one's smaps_rollup) and the
# CPU time the process tree used until then (the figure that other load on the machine does
# not stretch). Each start is either cold (no catalog cache: the first snapshot is drawn
# before the refresh) or warm (the catalog cache read at start, so the first snapshot drawn
# holds all titles).
#
#   bench/shell_start_bench.sh BUILD_DIR [ROUNDS] [ANCHOR_BUILD_DIR]
#
# BUILD_DIR (and ANCHOR_BUILD_DIR) are configured builds with ravn-launcher-smoke and
# ravn-demo-server built. The anchor is an older build when one is given, else a bare GTK
# window with one web view of the same settings and a trivial page (bench/bare_webview_window.c,
# compiled here), which stands for the cost of the toolkit and the web view themselves. Every
# round starts the program cold and warm, each beside a start of the anchor, in an order that
# rotates from start to start; the end reports the medians of each and the ratios
# contender / anchor.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
rounds="${2:-3}"
anchor_build="${3:-}"
server_bin="$build/tools/demo-server/ravn-demo-server"
contender="$build/launcher/shell/ravn-launcher-smoke"
work="$(mktemp -d)"
server=""
trap '[ -n "$server" ] && kill $server 2>/dev/null; rm -rf "$work"' EXIT

if [ -n "$anchor_build" ]; then
  anchor="$anchor_build/launcher/shell/ravn-launcher-smoke"
  anchor_name="older build $anchor_build"
else
  anchor="$work/bare-webview-window"
  anchor_name="bare web view window"
  # shellcheck disable=SC2046 # pkg-config's flags are separate words
  cc -O2 -o "$anchor" "$here/bare_webview_window.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
fi

"$server_bin" keys "$work/keys" >/dev/null
port=$((20000 + RANDOM % 30000))
"$server_bin" serve "$work/keys" --port "$port" --titles 500 >/dev/null &
server=$!
for _ in $(seq 1 50); do
  curl -fsS "http://127.0.0.1:$port/v1/catalog" >/dev/null 2>&1 && break
  sleep 0.1
done
mkdir -m 700 "$work/rt"

# one_start NAME APP: one start against the server with NAME's own folders; prints
# "<ms> <pss KiB> <cpu ms>" (cpu "-" when the program does not report it).
one_start() {
  local line home="$work/home-$1"
  line="$(XDG_RUNTIME_DIR="$work/rt" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_STATE_HOME="$home/state" XDG_CONFIG_HOME="$home/config" WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    timeout 120 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$2" \
    --test-origin "http://127.0.0.1:$port" --test-trust "$work/keys/trust.json" \
    --screenshot "$work/shot.png" --exit-after-screenshot 2>/dev/null | grep "first snapshot drawn")" || true
  local ms pss cpu
  ms="$(echo "$line" | sed -n 's/.*drawn after \([0-9]*\) ms.*/\1/p')"
  pss="$(echo "$line" | sed -n 's/.* \([0-9]*\) KiB proportional.*/\1/p')"
  cpu="$(echo "$line" | sed -n 's/.* \([0-9]*\) ms of CPU time.*/\1/p')"
  echo "${ms:-?} ${pss:-?} ${cpu:--}"
}

# start_and_record NAME APP KIND: one start, printed and recorded under NAME.KIND. A cold
# start begins from empty folders; the warm one after it reads what the cold one left.
start_and_record() {
  [ "$3" = cold ] && rm -rf "$work/home-$1"
  local ms pss cpu
  read -r ms pss cpu <<<"$(one_start "$1" "$2")"
  printf '%-9s %s: first snapshot drawn after %s ms, %s KiB proportional, %s ms CPU\n' "$1" "$3" "$ms" "$pss" "$cpu"
  echo "$ms $pss $cpu" >>"$work/$1.$3"
}

echo "anchor: $anchor_name"
turn=0
for r in $(seq 1 "$rounds"); do
  echo "round $r"
  for kind in cold warm; do
    if [ $((turn % 2)) -eq 0 ]; then
      start_and_record anchor "$anchor" "$kind"
      start_and_record contender "$contender" "$kind"
    else
      start_and_record contender "$contender" "$kind"
      start_and_record anchor "$anchor" "$kind"
    fi
    turn=$((turn + 1))
  done
  # An even number of starts per round would give every round the same order.
  turn=$((turn + 1))
done

median() { sort -n | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
column_median() { grep -v '?' "$1" 2>/dev/null | awk -v c="$2" '$c != "-" {print $c}' | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.3f", a / b }'; }
echo "medians over $rounds rounds (time ms, proportional KiB, CPU ms), anchor: $anchor_name"
for kind in cold warm; do
  for name in contender anchor; do
    printf '  %-9s %s: %s ms, %s KiB, %s ms CPU\n' "$name" "$kind" "$(column_median "$work/$name.$kind" 1)" \
      "$(column_median "$work/$name.$kind" 2)" "$(column_median "$work/$name.$kind" 3)"
  done
  figures=""
  for c in 1 2 3; do
    figures="$figures $(ratio "$(column_median "$work/contender.$kind" $c)" "$(column_median "$work/anchor.$kind" $c)")"
  done
  read -r time memory cpu <<<"$figures"
  echo "  ratio     $kind: time $time, memory $memory, CPU $cpu"
done
