# What the scripts print, shared by them (sourced, not run): a step stays quiet while it
# succeeds and shows its whole output when it fails; a test run shows the failing tests in
# full and ctest's summary, and leaves its whole output in a log.

# quietly LOG COMMAND...: runs the command with its output in LOG. On failure prints LOG
# and the command, and returns the command's status.
quietly() {
  local log="$1"
  shift
  local status=0
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    echo "scripts/${0##*/}: failed (status $status): $*" >&2
  fi
  return "$status"
}

# run_tests LOG CTEST-ARGUMENTS...: runs ctest with its output in LOG and prints what a
# reader needs of it: every failing test with its output, the list of failures and the
# closing count, without the lines of passing tests and the per-label times. Returns
# ctest's status.
run_tests() {
  local log="$1"
  shift
  local status=0
  ctest "$@" >"$log" 2>&1 || status=$?
  echo "(ctest's whole output: $log)"
  awk '
    /^Label Time Summary:/ { labels = 1; next }
    labels && /^$/ { labels = 0; next }
    labels { next }
    /^ *Start +[0-9]+: / { next }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$/ { next }
    /^Test project / || /^Internal ctest changing into directory/ { next }
    /^$/ && blank { next }
    { blank = /^$/; print }
  ' "$log"
  # Without its closing count ctest itself failed (no tests found, a bad preset): all of
  # its output is the reason.
  grep -qE '[0-9]+ tests failed out of [0-9]+' "$log" || cat "$log"
  return "$status"
}

# test_counts LOG...: "PASSED FAILED", the tests counted in the closing lines of these
# ctest logs.
test_counts() {
  cat "$@" | grep -oE '[0-9]+ tests failed out of [0-9]+' |
    awk '{ failed += $1; total += $6 } END { print total - failed, failed }'
}

# cpu_seconds: the CPU time (user and system) that this shell's finished children have used
# so far, in whole seconds: a stage's difference estimates its time on a smaller machine.
cpu_seconds() {
  # Fields 16 and 17 of the shell's stat line, in clock ticks.
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%d\n", ($14 + $15) / tick }' "/proc/$$/stat"
}
