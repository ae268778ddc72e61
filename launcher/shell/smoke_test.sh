#!/usr/bin/env bash
# The real program under Xvfb and dbus-run-session against the demo server: the window shows
# the page, the page's first snapshot is answered, the screenshot is not blank, a second
# start with --launch reaches the running program (its launch is refused as not installed
# and logged), a message without the bridge's token is refused, the page is told the
# platform, a title named with quotes, a backslash, U+2028 and markup shows as text, a burst
# of title events reaches the page's receiver one record each, in order, a drag
# from the window's right edge makes it narrower (with the X probe, the optional third
# argument), and the tray's Quit (chosen by a second start with --test-quit) ends it with 0,
# with no critical warning on the way.
# Every wait is bounded; the whole test ends itself.
set -uo pipefail
app="$1"
server_bin="$2"
x_probe="${3:-}"
work="$(mktemp -d)"
server=""
first=""
cleanup() {
  [ -n "$first" ] && kill "$first" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "smoke: $*" >&2; echo "--- program output" >&2; cat "$work/out.log" "$work/err.log" >&2 2>/dev/null; exit 1; }

mkdir -m 700 "$work/rt"
export XDG_RUNTIME_DIR="$work/rt" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" WEBKIT_DISABLE_COMPOSITING_MODE=1
"$server_bin" keys "$work/keys" >/dev/null || fail "no demo keys"

# A free port: the server refuses to start on a taken one, so try a few.
for _ in 1 2 3 4 5 6 7 8; do
  port=$((20000 + RANDOM % 30000))
  "$server_bin" serve "$work/keys" --port "$port" --hostile-name >"$work/server.log" 2>&1 &
  server=$!
  sleep 0.3
  kill -0 "$server" 2>/dev/null && break
  server=""
done
[ -n "$server" ] || fail "demo server did not start"

# One X server and one session bus for both starts, so the second finds the first.
cat >"$work/session.sh" <<SCRIPT
"$app" --test-origin "http://127.0.0.1:$port" --test-trust "$work/keys/trust.json" \
  --screenshot "$work/shot.png" --test-probe >"$work/out.log" 2>"$work/err.log" &
pid=\$!
for _ in \$(seq 1 600); do grep -q "shell: screenshot" "$work/out.log" && grep -q "shell: probe" "$work/out.log" && break; sleep 0.1; done
if [ -n "$x_probe" ]; then "$x_probe" resize RavnLauncher >"$work/resize.log" 2>&1; echo "resize=\$?" >"$work/resize.rc"; fi
"$app" --test-burst >>"$work/second.log" 2>&1
for _ in \$(seq 1 600); do grep -q "shell: burst: " "$work/out.log" && break; sleep 0.1; done
"$app" --launch starfall-tactics >"$work/second.log" 2>&1
echo "second=\$?" >"$work/second.rc"
for _ in \$(seq 1 300); do grep -qs "launch from shortcut failed" "$work/state/RavnLauncher/logs/"*.jsonl && break; sleep 0.1; done
"$app" --test-quit >>"$work/second.log" 2>&1
wait \$pid
echo "first=\$?" >"$work/first.rc"
SCRIPT
timeout 150 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$work/session.sh" &
first=$!
wait "$first"
first=""

grep -q "shell: first snapshot answered" "$work/out.log" || fail "the page's first snapshot was not answered"
line="$(grep "shell: screenshot written" "$work/out.log")" || fail "no screenshot"
colours="$(echo "$line" | sed -n 's/.*(\([0-9]*\) colours).*/\1/p')"
[ "${colours:-0}" -ge 8 ] || fail "the screenshot is blank ($colours colours)"
# The bridge: a message posted without the token is refused; the hostile name is shown as
# text (the sidebar holds it verbatim) and its markup made no element.
grep -q "shell: page message refused" "$work/out.log" || fail "a message without the bridge's token was not refused"
probe="$(grep "shell: probe" "$work/out.log" | sed 's/^shell: probe //')"
echo "$probe" | grep -q '"injected":0' || fail "the hostile name made an element: $probe"
echo "$probe" | grep -q '"platform":"linux"' || fail "the page was not told the platform: $probe"
echo "$probe" | grep -qF 'Star \"fall\" \\ Tactics' || fail "the hostile name is not shown as text: $probe"
echo "$probe" | grep -qF '</script><img src=x onerror=alert(1)>' || fail "the hostile name's markup is not shown as text: $probe"
if [ -n "$x_probe" ]; then
  grep -q "resize=0" "$work/resize.rc" 2>/dev/null || fail "a drag from the right edge did not resize the window: $(cat "$work/resize.log" 2>/dev/null)"
fi
# One title event per title, sent at once through the program's own sink: the page's receiver
# got each as its own record, in the order sent.
grep -q "shell: burst: [1-9][0-9]* records in order" "$work/out.log" \
  || fail "a burst of title events did not reach the page's receiver record by record in order: $(grep "shell: burst" "$work/out.log")"
grep -q "second=0" "$work/second.rc" 2>/dev/null || fail "the second start did not end with 0"
grep -s "launch from shortcut failed" "$work/state/RavnLauncher/logs/"*.jsonl | grep -q '"game":"starfall-tactics"' \
  || fail "--launch from the second start did not reach the running program"
grep -q "first=0" "$work/first.rc" 2>/dev/null || fail "Quit did not end the program with 0"
if grep -q "CRITICAL" "$work/err.log"; then fail "the program printed a critical warning"; fi
echo "smoke: ok ($colours colours in the screenshot)"
