#!/usr/bin/env bash
# The real program without the page set's build: a start that cannot hold the single-instance
# guard says so and ends with 1 before it opens anything, a FIFO at the log's name does not
# hold it up, and a start.lock held by another process ends the start after its bound; under Xvfb with its own D-Bus session
# (no tray host there) it starts without a Gdk-CRITICAL warning, also with FIFOs at its
# settings and high-water files, and the page's close (sent by
# a second start with --test-close) ends it with 0 even though close to tray is on, since
# nothing could bring a hidden window back. The records GLib makes in the program (here GIO's
# debug records, chosen by RAVN_LOG) are lines of its JSON log beside its own. Beside an X
# system tray its icon docks there, its menu quits it, and the start prints no critical
# warning either.
# Every wait is bounded; the whole test ends itself. The bounds are for a loaded machine,
# where the program's start has taken over 10 s: a wait for the program's socket or its end
# gives up after a minute or two, each X session after seven minutes (above the waits inside
# it), and the test's own time-out in CMake is above both sessions together.
set -uo pipefail
app="$1"
x_probe="${2:-}"
work="$(mktemp -d)"
holder=""
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "program: $*" >&2
  cat "$work"/*.log >&2 2>/dev/null
  # The program's own log says how far it came (a Quit it received, its exit).
  tail -n 40 "$work/state/RavnLauncher/logs/"*.jsonl >&2 2>/dev/null
  exit 1
}
# Whether the launcher's own process printed a critical warning. WebKit's page processes
# share the output and, under load, sometimes print one of their own at start; those are
# not the window code's to answer for.
own_criticals() { grep "CRITICAL" "$1" | grep -qv '^(WebKit'; }

mkdir -m 700 "$work/rt"
export XDG_RUNTIME_DIR="$work/rt" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" HOME="$work/home" \
  WEBKIT_DISABLE_COMPOSITING_MODE=1

# Another user's folder would look like this: open to everybody. A FIFO at the day's log name
# (and the next day's, should the day turn meanwhile) holds no start up: the start says once
# why it does not log and goes on to the guard's refusal.
mkdir -m 777 "$work/rt/RavnLauncher"
logs_dir="$work/state/RavnLauncher/logs"
mkdir -p "$logs_dir"
for day in "$(date -u +%F)" "$(date -u -d tomorrow +%F)"; do mkfifo "$logs_dir/launcher.$day.jsonl"; done
timeout 60 env -u DISPLAY -u WAYLAND_DISPLAY "$app" >"$work/guard.log" 2>&1
rc=$?
[ "$rc" -ne 124 ] || fail "a FIFO at the log's name held the start up"
[ "$rc" -eq 1 ] || fail "a start without the guard ended with $rc"
grep -q "RavnLauncher: not started: it cannot make sure that no other RavnLauncher is running" "$work/guard.log" \
  || fail "a start without the guard did not say why it ended"
[ "$(grep -c "^RavnLauncher: not logging: cannot open the log file $logs_dir/launcher\.[0-9-]*\.jsonl: Not a regular file$" "$work/guard.log")" -eq 1 ] \
  || fail "a start with a FIFO at the log's name did not say once why it does not log"
rm -f "$logs_dir"/launcher.*.jsonl
rmdir "$work/rt/RavnLauncher"

# A start that finds start.lock held (here by another process with a record lock, as by a
# start stopped while it decides) waits no longer than its bound, here one second (test
# builds only), then ends with 1 and names the lock.
if command -v perl >/dev/null; then
  mkdir -m 700 "$work/rt/RavnLauncher"
  perl -MFcntl -e 'open(my $f, "+>>", $ARGV[0]) or die "open: $!";
    my $l = pack("ssx4qqix4", F_WRLCK, 0, 0, 0, 0); fcntl($f, F_SETLK, $l) or die "lock: $!";
    open(my $m, ">", $ARGV[1]) or die; close($m); sleep 600' \
    "$work/rt/RavnLauncher/start.lock" "$work/held" &
  holder=$!
  for _ in $(seq 1 300); do [ -e "$work/held" ] && break; sleep 0.1; done
  [ -e "$work/held" ] || fail "the lock's holder did not take it"
  timeout 60 env -u DISPLAY -u WAYLAND_DISPLAY "$app" --test-start-wait 1000 >"$work/lock.log" 2>&1
  rc=$?
  kill "$holder"
  wait "$holder" 2>/dev/null
  holder=""
  [ "$rc" -ne 124 ] || fail "a held start.lock held the start up"
  [ "$rc" -eq 1 ] || fail "a start behind a held start.lock ended with $rc"
  grep -qxF "RavnLauncher: not started: it cannot make sure that no other RavnLauncher is running (instance lock: \
$work/rt/RavnLauncher/start.lock is held by another start that did not finish; end that start (or what holds the file) \
and start again)" "$work/lock.log" || fail "a start behind a held start.lock did not name the lock"
  rm -rf "$work/rt/RavnLauncher"
else
  echo "program: no perl: the held start.lock check is left out"
fi

# The start reads the launcher's own files without waiting: a FIFO at settings.json and at
# trust/highwater.json is moved aside with its lines in the log, and the start goes on to
# answer the second start below; a temporary left by a writer killed mid-write is removed.
data_dir="$work/data/RavnLauncher"
mkdir -p "$data_dir/trust"
mkfifo "$data_dir/settings.json" "$data_dir/trust/highwater.json"
echo "half written" >"$data_dir/trust/.highwater.json.999999.tmp"

cat >"$work/session.sh" <<SCRIPT
RAVN_LOG="info,GLib-GIO=debug" "$app" --test-origin "http://127.0.0.1:9" >"$work/out.log" 2>"$work/err.log" &
pid=\$!
# Once the first holds the guard, a second start hands its arguments over; it is answered
# when the first has finished its setup.
end=\$((SECONDS + 120))
until [ -S "$work/rt/RavnLauncher/instance.sock" ] || [ \$SECONDS -ge \$end ]; do sleep 0.1; done
for _ in 1 2 3; do "$app" --test-close >>"$work/second.log" 2>&1 && break; done
end=\$((SECONDS + 90))
while kill -0 \$pid 2>/dev/null && [ \$SECONDS -lt \$end ]; do sleep 0.1; done
if kill -0 \$pid 2>/dev/null; then echo "first=running" >"$work/first.rc"; kill \$pid; exit 0; fi
wait \$pid
echo "first=\$?" >"$work/first.rc"
SCRIPT
timeout 420 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$work/session.sh"

grep -q "first=0" "$work/first.rc" 2>/dev/null || fail "the close did not end the program with 0 ($(cat "$work/first.rc" 2>/dev/null))"
if own_criticals "$work/err.log"; then fail "the start printed a critical warning"; fi
logs=("$work/state/RavnLauncher/logs/"*.jsonl)
grep -qs '"message":"RavnLauncher starting"' "${logs[@]}" || fail "the log lacks the program's own start record"
grep -qsE '^\{"timestamp":"[^"]*","level":"DEBUG",.*"target":"GLib-GIO"\}$' "${logs[@]}" \
  || fail "GIO's debug records did not reach the log"
[ -p "$data_dir/settings.corrupt" ] && [ -p "$data_dir/trust/highwater.corrupt" ] \
  || fail "the FIFOs at settings.json and highwater.json were not moved aside"
grep -qs '"level":"WARN".*"message":"settings.json unreadable; moving it aside".*Not a regular file' "${logs[@]}" \
  || fail "the log does not say why settings.json was not read"
grep -qs '"level":"ERROR".*"message":"highwater.json unreadable; moving it aside".*Not a regular file' "${logs[@]}" \
  || fail "the log does not say why highwater.json was not read"
[ ! -e "$data_dir/trust/.highwater.json.999999.tmp" ] || fail "a writer's temporary was left at start"

# The tray's icon in an X system tray (trayer): once the tray is there, the program starts; a
# click on its icon there opens its menu, whose Quit ends the program, which has printed no
# critical warning. The X probe (the optional second argument) waits for the tray and clicks.
if [ -n "$x_probe" ] && command -v trayer >/dev/null; then
  rm -rf "$work/state" "$work/rt"/*
  cat >"$work/tray.sh" <<SCRIPT
trayer >/dev/null 2>&1 &
tray=\$!
"$x_probe" tray-wait >"$work/probe.log" 2>&1
"$app" --test-origin "http://127.0.0.1:9" >"$work/tray-out.log" 2>"$work/tray-err.log" &
pid=\$!
"$x_probe" tray-quit RavnLauncher >>"$work/probe.log" 2>&1
end=\$((SECONDS + 90))
while kill -0 \$pid 2>/dev/null && [ \$SECONDS -lt \$end ]; do sleep 0.1; done
if kill -0 \$pid 2>/dev/null; then echo "first=running" >"$work/tray.rc"; kill \$pid; else wait \$pid; echo "first=\$?" >"$work/tray.rc"; fi
kill \$tray
SCRIPT
  # A screen tall enough that the window does not cover the tray's panel at its bottom.
  timeout 420 xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "$work/tray.sh"
  grep -q "first=0" "$work/tray.rc" 2>/dev/null \
    || fail "the tray's Quit did not end the program with 0 ($(cat "$work/tray.rc" "$work/probe.log" 2>/dev/null))"
  if own_criticals "$work/tray-err.log"; then fail "beside an X system tray the start printed a critical warning"; fi
else
  echo "program: no X probe or no trayer (scripts/deps installs it): the X system tray check is left out"
fi
echo "program: ok"
