#!/usr/bin/env bash
# Start-up of the desktop program with a 500-title demo catalog: time from the process start
# to the first snapshot drawn by the page, resident memory then (the program alone, and
# proportional with the web view's processes) and the CPU time the process tree used until
# then (the figure that other load on the machine does not stretch). Each start is either
# cold (no catalog cache: the first snapshot is drawn before the refresh) or warm (the
# catalog cache read at start, so the first snapshot drawn holds all titles).
#
#   bench/shell_start_bench.sh BUILD_DIR [ROUNDS] [ANCHOR_BUILD_DIR]
#
# BUILD_DIR (and ANCHOR_BUILD_DIR) are configured builds with ravn-launcher-smoke and
# ravn-demo-server built. With an anchor, every round starts both programs, cold then warm,
# in an order that rotates from round to round, and the end reports the medians of each and
# the ratios contender / anchor.
set -euo pipefail
build="$1"
rounds="${2:-3}"
anchor="${3:-}"
server_bin="$build/tools/demo-server/ravn-demo-server"
work="$(mktemp -d)"
server=""
trap '[ -n "$server" ] && kill $server 2>/dev/null; rm -rf "$work"' EXIT
"$server_bin" keys "$work/keys" >/dev/null
port=$((20000 + RANDOM % 30000))
"$server_bin" serve "$work/keys" --port "$port" --titles 500 >/dev/null &
server=$!
for _ in $(seq 1 50); do
  curl -fsS "http://127.0.0.1:$port/v1/catalog" >/dev/null 2>&1 && break
  sleep 0.1
done
mkdir -m 700 "$work/rt"

# one_start APP: one start against the server; prints "<ms> <pss KiB> <cpu ms>" (cpu "-" when
# the program does not report it).
one_start() {
  local line
  line="$(XDG_RUNTIME_DIR="$work/rt" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
    XDG_STATE_HOME="$work/home/state" XDG_CONFIG_HOME="$work/home/config" WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    timeout 120 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$1" \
    --test-origin "http://127.0.0.1:$port" --test-trust "$work/keys/trust.json" \
    --screenshot "$work/shot.png" --exit-after-screenshot 2>/dev/null | grep "first snapshot drawn")" || true
  local ms pss cpu
  ms="$(echo "$line" | sed -n 's/.*drawn after \([0-9]*\) ms.*/\1/p')"
  pss="$(echo "$line" | sed -n 's/.* \([0-9]*\) KiB proportional.*/\1/p')"
  cpu="$(echo "$line" | sed -n 's/.* \([0-9]*\) ms of CPU time.*/\1/p')"
  echo "${ms:-?} ${pss:-?} ${cpu:--}"
}

# both_starts NAME APP: a cold then a warm start, each printed and recorded.
both_starts() {
  rm -rf "$work/home"
  for kind in cold warm; do
    read -r ms pss cpu <<<"$(one_start "$2")"
    printf '%-8s %s: first snapshot drawn after %s ms, %s KiB proportional, %s ms CPU\n' "$1" "$kind" "$ms" "$pss" "$cpu"
    echo "$ms $pss $cpu" >>"$work/$1.$kind"
  done
}

contender="$build/launcher/shell/ravn-launcher-smoke"
for r in $(seq 1 "$rounds"); do
  echo "round $r"
  if [ -z "$anchor" ]; then
    both_starts contender "$contender"
  elif [ $((r % 2)) -eq 1 ]; then
    both_starts anchor "$anchor/launcher/shell/ravn-launcher-smoke"
    both_starts contender "$contender"
  else
    both_starts contender "$contender"
    both_starts anchor "$anchor/launcher/shell/ravn-launcher-smoke"
  fi
done

median() { sort -n | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
column_median() { grep -v '?' "$1" 2>/dev/null | awk -v c="$2" '$c != "-" {print $c}' | median; }
echo "medians over $rounds rounds (time ms, proportional KiB, CPU ms):"
for kind in cold warm; do
  c_ms="$(column_median "$work/contender.$kind" 1)"
  c_pss="$(column_median "$work/contender.$kind" 2)"
  c_cpu="$(column_median "$work/contender.$kind" 3)"
  echo "  contender $kind: $c_ms ms, $c_pss KiB, $c_cpu ms CPU"
  if [ -n "$anchor" ]; then
    a_ms="$(column_median "$work/anchor.$kind" 1)"
    a_pss="$(column_median "$work/anchor.$kind" 2)"
    a_cpu="$(column_median "$work/anchor.$kind" 3)"
    echo "  anchor    $kind: $a_ms ms, $a_pss KiB, $a_cpu ms CPU"
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.3f", a / b }'; }
    echo "  ratio     $kind: time $(ratio "$c_ms" "$a_ms"), memory $(ratio "$c_pss" "$a_pss"), CPU $(ratio "$c_cpu" "$a_cpu")"
  fi
done
